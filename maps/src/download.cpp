#include <kestrivon/maps/display.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/maps/region_files.hpp>

#include "file_io.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::maps {

namespace {

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

const std::string stopped_text = "Скачивание остановлено.";
const std::string corrupted_text = "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.";

constexpr unsigned int sha256_bytes = 32;

// The digest context, freed on every way out.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// One accepted answer's body going into the partial file.
struct PartialWriter {
  const CatalogRegion* region = nullptr;
  const CancelFlag* cancel = nullptr;
  const ProgressEmitter* progress = nullptr;
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t received = 0;
  FileDescriptor file;
  std::uint64_t most = 0;  // the catalogue's size, or the bound for a region of unknown size
  std::optional<std::string> failure;
  bool overrun = false;  // more bytes came than `most`

  bool stop_requested() {
    if (!(*cancel)->load(std::memory_order_relaxed)) return false;
    failure = stopped_text;
    return true;
  }

  bool open(long status) {
    const bool append = status == 206;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      failure = "Не удалось записать карту: " + parsers::os_error_text(errno);
      return false;
    }
    file = FileDescriptor(fd);
    received = append ? offset : 0;
    return !stop_requested();
  }

  bool write(std::span<const char> piece) {
    // A file longer than the catalogue says, or than any region could be, is no longer the region's
    // file: it would only fill the disk.
    if (piece.size() > most - std::min(received, most)) {
      overrun = true;
      failure = corrupted_text;
      return false;
    }
    if (const auto written = files::write_all(file.get(), std::string_view(piece.data(), piece.size())); !written) {
      failure = "Не удалось записать карту: " + parsers::os_error_text(written.error());
      return false;
    }
    received += piece.size();
    if (*progress) (*progress)(MapsProgress{region->id, received, region->size});
    return !stop_requested();
  }
};

bool stop_requested(const CancelFlag& cancel) { return cancel->load(std::memory_order_relaxed); }

std::expected<void, std::string> transfer(Maps& maps, const MapServerSettings& settings, const CatalogRegion& region,
                                          const CancelFlag& cancel, const ProgressEmitter& progress) {
  const std::filesystem::path& maps_dir = maps.store.maps_dir();
  std::error_code ec;
  std::filesystem::create_directories(maps_dir, ec);
  if (ec) return std::unexpected("Не удалось создать каталог карт: " + parsers::os_error_text(ec.value()));
  const std::filesystem::path partial = partial_path(maps_dir, region.id);

  auto client = HttpClient::build(settings);
  if (!client) return std::unexpected("Не удалось подготовить сетевой запрос: " + client.error());

  // Without a digest the file can never be verified: the whole transfer would end as "corrupted".
  if (region.sha256.empty()) return std::unexpected(std::string(no_digest_text));
  // A stop that came before anything was asked of the server ends the download here.
  if (stop_requested(cancel)) return std::unexpected(stopped_text);

  std::string last_error = "Список адресов сервера пуст.";
  for (const std::string& base : settings.server_bases) {
    const std::string url = base + "/maps/" + region.file;
    const std::uint64_t offset = file_length_or_zero(partial);
    if (region.size > 0 && offset >= region.size) return finish_download(maps, region, partial, cancel);

    PartialWriter writer;
    writer.region = &region;
    writer.cancel = &cancel;
    writer.progress = &progress;
    writer.path = partial;
    writer.offset = offset;
    writer.most = region.size > 0 ? region.size : settings.max_unsized_archive_bytes;
    HttpClient::Receiver receiver{
        [&writer](long status) { return is_success(status) && writer.open(status); },
        [&writer](std::span<const char> piece) { return writer.write(piece); },
        [&cancel] { return stop_requested(cancel); },
    };
    const HttpClient::Outcome outcome =
        client->get(url, offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt, receiver);
    writer.file.close();

    // Stopped while connecting, waiting for the head or for a piece: what was written stays.
    if (outcome.cancelled) return std::unexpected(stopped_text);
    if (!outcome.head_received) {
      last_error = network_error_text(*outcome.error);
      continue;
    }
    // The server has nothing past the partial file: it holds the whole file (a stop during the digest
    // leaves it so), and its digest decides. Without this a region of unknown size stays stuck on it.
    if (outcome.status == 416 && offset > 0 && outcome.complete_length && *outcome.complete_length <= offset) {
      return finish_download(maps, region, partial, cancel);
    }
    if (!is_success(outcome.status)) {
      last_error = "Сервер ответил " + status_text(outcome.status) + " на запрос карты.";
      continue;
    }
    // An accepted answer: no other server is asked, whatever happens now.
    if (writer.overrun) ::unlink(partial.c_str());
    if (writer.failure) return std::unexpected(*writer.failure);
    if (outcome.error) {
      return std::unexpected(network_error_text(*outcome.error) + " Скачанное сохранено, можно продолжить.");
    }
    return finish_download(maps, region, partial, cancel);
  }
  return std::unexpected(last_error);
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them, which keeps the check of a
// large map far faster than its download.
// The SHA-256 digest of the file's bytes as lowercase hexadecimal, given up (no digest) as soon as
// `stop` says so (asked before each 8 KiB block), or the I/O error's text.
std::expected<std::optional<std::string>, std::string> sha256_file_hex_unless(const std::filesystem::path& path,
                                                                              const std::function<bool()>& stop) {
  const auto hash_failure = [] { return std::unexpected(std::string("the SHA-256 digest could not be computed")); };
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(parsers::os_error_text(errno));
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return hash_failure();
  std::array<unsigned char, 8192> buffer;
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(parsers::os_error_text(errno));
    }
    if (count == 0) break;
    if (stop()) return std::optional<std::string>();
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) return hash_failure();
  }
  file.close();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != sha256_bytes) return hash_failure();
  std::array<char, sha256_bytes * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), length);
  return std::string(hex.data(), sha256_bytes * 2);
}

}  // namespace

std::expected<RegionClaim, std::string> claim_download(Maps& maps, std::string_view id) {
  if (auto unsafe = unsafe_region_id_text(id)) return std::unexpected(*unsafe);
  return RegionClaim::take(maps, std::string(id), RegionClaim::Work::Download);
}

std::expected<void, std::string> run_download(Maps& maps, const MapServerSettings& settings, const RegionClaim& claim,
                                              const ProgressEmitter& progress) {
  const auto catalog = read_catalog(maps.store.maps_dir());
  if (!catalog) return std::unexpected("Не удалось прочитать перечень карт: " + catalog.error());
  const auto region = std::find_if(catalog->regions.begin(), catalog->regions.end(),
                                   [&claim](const CatalogRegion& r) { return r.id == claim.id(); });
  if (region == catalog->regions.end()) return std::unexpected("Карты «" + claim.id() + "» нет в перечне.");
  return transfer(maps, settings, *region, claim.cancel_flag(), progress);
}

std::expected<void, std::string> maps_download(Maps& maps, const MapServerSettings& settings, std::string_view id,
                                               const ProgressEmitter& progress) {
  auto claim = claim_download(maps, id);
  if (!claim) return std::unexpected(claim.error());
  return run_download(maps, settings, *claim, progress);
}

std::expected<void, std::string> finish_download(Maps& maps, const CatalogRegion& region,
                                                 const std::filesystem::path& partial, const CancelFlag& cancel) {
  // A stop during the digest of a large file, or during the check of its leaves, is seen at once;
  // the complete file stays for the next attempt, which verifies it without a request.
  const auto stop = [&cancel] { return stop_requested(cancel); };
  const auto hash = sha256_file_hex_unless(partial, stop);
  if (!hash) return std::unexpected(hash.error());
  if (!*hash) return std::unexpected(stopped_text);
  if (!digest_matches(**hash, region.sha256)) {
    ::unlink(partial.c_str());
    return std::unexpected(corrupted_text);
  }
  // Bytes the catalogue vouches for are still no map unless the reader can open them and walk their
  // leaves: installed, they would be neither listed nor removable, or listed and show nothing.
  if (auto archive = pmtiles_open_checked_unless(partial, stop); !archive) {
    ::unlink(partial.c_str());
    // Told by the name the server gives the file: the partial file is ours alone, and gone now.
    PmtilesError refusal = archive.error();
    refusal.path = region.file;
    return std::unexpected(fmt_pmtiles_error(refusal));
  } else if (!*archive || stop()) {
    return std::unexpected(stopped_text);
  }
  map_store_close(maps.store, region.id);
  std::error_code ec;
  std::filesystem::rename(partial, installed_path(maps.store.maps_dir(), region.id), ec);
  if (ec) return std::unexpected("Не удалось сохранить карту: " + parsers::os_error_text(ec.value()));
  map_store_rescan(maps.store);
  return {};
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto hash = sha256_file_hex_unless(path, [] { return false; });
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::move(**hash);
}

bool digest_matches(std::string_view hash, std::string_view expected) {
  if (hash.size() != expected.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (lower(hash[i]) != lower(expected[i])) return false;
  }
  return true;
}

}  // namespace kestrivon::maps
