#include <kestrivon/maps/catalog.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/maps/display.hpp>
#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/management.hpp>
#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/maps/region_files.hpp>

#include "file_io.hpp"

#include <kestrivon/files/replace.hpp>

#include <utility>
#include <vector>

namespace kestrivon::maps {

namespace {

// Catalogues are tens of kilobytes; anything far larger is no catalogue.
constexpr std::size_t catalog_limit = 16u << 20;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Writes the catalogue beside its place and moves it there, so that "catalog.json" is either the
// old file or the whole new one. The new file has a name of its own for this call alone: overlapping
// refreshes never write into, or rename away, each other's file.
std::expected<void, std::string> store_catalog(const std::filesystem::path& maps_dir, const std::string& body) {
  const std::filesystem::path target = maps_dir / "catalog.json";
  const auto stored = files::replace_whole(
      target, [&] { return maps_dir / (".catalog.json." + files::random_name_part() + ".new"); }, 0644, [&](int fd) {
        const auto written = files::write_all(fd, body);
        return written ? 0 : written.error();
      });
  if (!stored) return std::unexpected("Не удалось сохранить перечень карт: " + parsers::os_error_text(stored.error().error));
  return {};
}

// Copies a regular file whole onto `target` (created or emptied). Every failure names the system's
// own cause, and the incomplete copy is removed: a later download must never resume from it.
std::optional<std::string> copy_whole_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  const auto fail = [&target](int error) -> std::optional<std::string> {
    ::unlink(target.c_str());
    return parsers::os_error_text(error);
  };
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return parsers::os_error_text(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return parsers::os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return parsers::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return parsers::os_error_text(errno);
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (count == 0) break;
    if (const auto written = files::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        !written) {
      return fail(written.error());
    }
  }
  // A full disk may only show when the data is written back.
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  return std::nullopt;
}

// The final name component of an import path, or nothing when the path has none.
std::optional<std::string> final_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string name = std::filesystem::path(std::string(path)).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

// The name without its last extension; a name without a dot, or with only a leading one, is its own stem.
std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The digest that a "regions.json" beside the source gives for the file `name`, when it gives one.
std::optional<std::string> expected_digest(const std::filesystem::path& source, const std::string& name) {
  const auto text = read_small_regular_file(source.parent_path() / "regions.json", catalog_limit);
  if (!text) return std::nullopt;
  const auto catalog = parse_catalog(*text);
  if (!catalog) return std::nullopt;
  for (const CatalogRegion& region : catalog->regions) {
    if (region.file == name) return region.sha256;
  }
  return std::nullopt;
}

// The archive reader's verdict on the source; a pipe, a device or a folder is no archive and is
// never opened (opening a pipe would wait for a writer).
std::optional<std::string> archive_problem(const std::filesystem::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fmt_pmtiles_error(PmtilesError{PmtilesError::Kind::NotPmtiles, source, {}});
  }
  auto archive = pmtiles_open_checked(source);
  if (!archive) return fmt_pmtiles_error(archive.error());
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> maps_refresh_catalog(Maps& maps, const MapServerSettings& settings) {
  auto client = HttpClient::build(settings);
  if (!client) return std::unexpected("Не удалось подготовить сетевой запрос: " + client.error());

  std::string last_error = "Список адресов сервера пуст.";
  for (const std::string& base : settings.server_bases) {
    std::string body;
    bool too_large = false;
    HttpClient::Receiver receiver{
        [](long status) { return is_success(status); },
        [&body, &too_large](std::span<const char> piece) {
          if (body.size() + piece.size() > catalog_limit) {
            too_large = true;
            return false;
          }
          body.append(piece.data(), piece.size());
          return true;
        },
        {},  // a refresh has no stop of its own
    };
    const HttpClient::Outcome outcome = client->get(base + "/maps/regions.json", std::nullopt, receiver);
    if (!outcome.head_received) {
      last_error = network_error_text(*outcome.error);
      continue;
    }
    if (!is_success(outcome.status)) {
      last_error = "Сервер ответил " + status_text(outcome.status) + " на запрос перечня карт.";
      continue;
    }
    if (too_large) return std::unexpected(std::string("Сервер вернул неожиданный перечень карт."));
    if (outcome.error) return std::unexpected(network_error_text(*outcome.error));
    if (!parse_catalog(body)) return std::unexpected(std::string("Сервер вернул неожиданный перечень карт."));
    return store_catalog(maps.store.maps_dir(), body);
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> maps_import(Maps& maps, const std::vector<std::string>& paths,
                                             const BlockingJobRunner& run_blocking) {
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    const auto name = final_name(path);
    if (!name) continue;
    const std::string id = file_stem(*name);
    const auto fail = [&lines, &name](const std::string& error) { lines.push_back(lossy_utf8(*name) + ": " + error); };
    if (auto unsafe = unsafe_region_id_text(id)) {
      fail(lossy_utf8(*unsafe));
      continue;
    }
    const std::filesystem::path source(path);
    if (auto problem = archive_problem(source)) {
      fail(*problem);
      continue;
    }
    const auto digest = expected_digest(source, *name);
    const std::filesystem::path& maps_dir = maps.store.maps_dir();
    auto claim = RegionClaim::take(maps, id, RegionClaim::Work::FileChange);
    if (!claim) {
      fail(lossy_utf8(claim.error()));
      continue;
    }
    map_store_close(maps.store, id);
    auto job = [partial = partial_path(maps_dir, id), source, target = installed_path(maps_dir, id), digest] {
      return import_map_file(partial, source, target, digest);
    };
    auto result = run_blocking(job);
    if (!result) return std::unexpected(result.error());
    if (!*result) fail(result->error());
  }
  map_store_rescan(maps.store);
  if (lines.empty()) return {};
  std::string text = "Не все карты удалось поставить:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return std::unexpected(text);
}

ImportJobResult import_map_file(const std::filesystem::path& partial, const std::filesystem::path& source,
                                const std::filesystem::path& target, const std::optional<std::string>& expected) {
  std::error_code ec;
  std::filesystem::create_directories(partial.parent_path(), ec);
  if (ec) return std::unexpected(parsers::os_error_text(ec.value()));
  if (auto error = copy_whole_file(source, partial)) return std::unexpected(std::move(*error));
  if (expected) {
    const auto hash = sha256_file_hex(partial);
    if (!hash) return std::unexpected(hash.error());
    if (!digest_matches(*hash, *expected)) {
      ::unlink(partial.c_str());
      return std::unexpected(std::string("не сходится контрольная сумма — файл повреждён"));
    }
  }
  std::filesystem::rename(partial, target, ec);
  if (ec) return std::unexpected(parsers::os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> maps_remove(Maps& maps, std::string_view id) {
  if (auto unsafe = unsafe_region_id_text(id)) return std::unexpected(lossy_utf8(*unsafe));
  auto claim = RegionClaim::take(maps, std::string(id), RegionClaim::Work::FileChange);
  if (!claim) return std::unexpected(lossy_utf8(claim.error()));
  const std::filesystem::path& maps_dir = maps.store.maps_dir();
  map_store_close(maps.store, id);
  if (::unlink(installed_path(maps_dir, id).c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    map_store_rescan(maps.store);
    return std::unexpected("Не удалось удалить карту: " + parsers::os_error_text(error));
  }
  ::unlink(partial_path(maps_dir, id).c_str());
  map_store_rescan(maps.store);
  return {};
}

void maps_cancel(Maps& maps, std::string_view id) {
  std::lock_guard lock(maps.downloads_mutex);
  const auto found = maps.downloads.find(std::string(id));
  if (found != maps.downloads.end()) found->second->store(true, std::memory_order_relaxed);
}

}  // namespace kestrivon::maps
