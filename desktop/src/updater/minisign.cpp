/*
 * Checks a minisign signature of a package file with libsodium and returns the signature's trusted
 * comment. The public key and the signature each arrive as a whole file in Base64; each is
 * decoded, split into lines, and its second line is decoded again into a tag, a key id and key or
 * signature bytes. Once the key ids match, the file itself ("Ed" tag) or its BLAKE2b-512 digest
 * ("ED" tag) is verified. A second, global signature over the signature and the trusted comment is
 * then checked, so the returned comment is covered by the key too.
 */
#include <kestrivon/desktop/updater.hpp>

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>

namespace kestrivon::desktop {

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kKeyIdBytes = 8;
// Legacy signatures cover the whole file in memory; larger packages must use the pre-hashed form.
constexpr std::uint64_t kMaxLegacySignedBytes = 256ull << 20;

std::unexpected<std::string> refuse(const std::string& why) { return std::unexpected("signature check failed: " + why); }

std::optional<Bytes> from_base64(std::string_view text) {
  // Base64 gives at most 3 bytes per 4 characters; the extra 3 cover a short last group. For
  // example, 8 characters get a 9-byte buffer, which is cut to the decoded length below.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string> lines_of(const Bytes& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      // A CRLF line ending loses its CR, so files saved on either platform split the same way.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // A last line without a newline is kept only when it is not empty. Empty lines in between stay,
  // so line positions are preserved.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> read_public_key(const std::string& base64_file) {
  const auto file = from_base64(base64_file);
  if (!file) return std::nullopt;
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  const auto raw = from_base64(lines[1]);
  // 2 tag bytes, 8 id bytes and 32 key bytes make 42. Any other length or tag is not an Ed25519
  // key.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

// The signed message: the file itself (legacy form) or its BLAKE2b-512 digest (pre-hashed form).
std::expected<Bytes, std::string> signed_message(const std::filesystem::path& path, bool prehashed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("the package cannot be read");
  Bytes content;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<char, 1 << 16> buffer;
  std::uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    // A read that got 0 bytes means end of file. A short final chunk is still counted and
    // processed before the loop ends.
    if (got == 0) break;
    total += got;
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buffer.data()), got);
    } else {
      // The total is checked before the chunk is copied. A file of exactly 256 MiB passes; one
      // byte more is refused without holding it all.
      if (total > kMaxLegacySignedBytes) return refuse("the package is too large for a legacy signature");
      content.insert(content.end(), buffer.data(), buffer.data() + got);
    }
  }
  // Reaching end of file sets eof and fail but not bad, so only a real read error is refused here.
  if (in.bad()) return refuse("the package cannot be read");
  if (!prehashed) return content;
  Bytes digest(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::expected<std::string, std::string> verify_minisign(const std::string& public_key_base64, const std::string& signature_base64,
                                                        const std::filesystem::path& file) {
  if (sodium_init() < 0) return refuse("the crypto library cannot start");
  const auto key = read_public_key(public_key_base64);
  if (!key) return refuse("the configured public key is not a minisign public key");
  const auto signature_file = from_base64(signature_base64);
  if (!signature_file) return refuse("the signature is not Base64");
  const auto lines = lines_of(*signature_file);
  // The trusted comment is the third line and the global signature the fourth. Lines after them
  // are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return refuse("the signature is not a minisign signature");
  }
  const auto raw = from_base64(lines[1]);
  // 2 tag bytes, 8 id bytes and a 64-byte signature make 74.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return refuse("the signature line is malformed");
  const bool legacy = (*raw)[0] == 'E' && (*raw)[1] == 'd';
  const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
  if (!legacy && !prehashed) return refuse("unknown signature algorithm");
  // The key id is compared before the package is read, so a package signed with another key is
  // refused without hashing it.
  if (std::memcmp(raw->data() + 2, key->id.data(), kKeyIdBytes) != 0) {
    return refuse("the package was signed with another key");
  }
  const unsigned char* signature = raw->data() + 2 + kKeyIdBytes;
  auto message = signed_message(file, prehashed);
  if (!message) return std::unexpected(message.error());
  if (crypto_sign_verify_detached(signature, message->data(), message->size(), key->key.data()) != 0) {
    return refuse("the package does not match its signature");
  }
  // The trusted comment is covered by the global signature over the signature and the comment.
  const std::string comment = lines[2].substr(std::strlen("trusted comment: "));
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return refuse("the global signature is malformed");
  // The global message is the 64 signature bytes followed by the comment text, without its
  // "trusted comment: " prefix.
  Bytes covered(signature, signature + crypto_sign_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key->key.data()) != 0) {
    return refuse("the trusted comment does not match its global signature");
  }
  return comment;
}

std::string release_comment(std::string_view package_name, std::string_view version, std::string_view platform_key) {
  // The three parts are joined with single spaces, e.g. "a", "b", "c" give "a b c".
  return std::string(package_name) + " " + std::string(version) + " " + std::string(platform_key);
}

}  // namespace kestrivon::desktop
