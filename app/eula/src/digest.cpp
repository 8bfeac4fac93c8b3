/*
 * Hex encoding of byte strings, and SHA-256 through libsodium. sha256_hex hashes into a fixed
 * 32-byte buffer and hands that buffer to digest_to_hex.
 */
#include <kestrivon/app/digest.hpp>

#include <sodium.h>

#include <array>

namespace kestrivon::app {

std::string digest_to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // The high nibble comes first, so 0xa0 becomes "a0" and 0x0f becomes "0f".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest_to_hex(digest);
}

}  // namespace kestrivon::app
