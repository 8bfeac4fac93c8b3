/*
 * Asks the update endpoint over HTTPS for the release manifest and reports an offer only when its
 * version is newer than the running one. download_and_install streams the package into a locked
 * private scratch folder, verifies its minisign signature, checks what release the package is
 * signed as, and then installs it. https_get wraps one curl transfer. on_body counts bytes against
 * a limit before passing them to a sink, and on_progress aborts once the stop flag is set. The
 * sink is wrapped so that no byte of a non-200 response is accepted. check collects the body in
 * memory, while the download writes it to the package file.
 */
#include "scratch.hpp"

#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/files/descriptor.hpp>
#include <kestrivon/parsers/text.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestrivon::desktop {

namespace {

// Network failures carry "network" and the client library's name; the front end classifies them.
std::string network_error(CURLcode code, const char* detail) {
  // The error text keeps the "network error (curl): " prefix and appends curl's detail message
  // when there is one.
  std::string text = std::string("network error (curl): ") + curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
  return text;
}

// State shared between https_get and the curl callbacks; stop must point to a live flag, since
// on_progress and the cancel check read it.
struct Transfer {
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::function<bool(const char*, std::size_t)> sink;  // false stops the transfer
};

// Bytes are counted before the sink sees them. With limit 100, 90 bytes received and a 20-byte
// chunk, received becomes 110 and the chunk is refused. Returning anything but `bytes` makes curl
// end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->received += bytes;
  if (transfer->received > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  return transfer->sink(data, bytes) ? bytes : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// One HTTPS GET; `on_headers_done` sees the announced length before the first body byte.
std::expected<void, std::string> https_get(const UpdaterOptions& options, const std::string& url, Transfer& transfer,
                                           const std::function<void(std::optional<std::uint64_t>)>& on_start = {}) {
  static std::once_flag global_init;
  // curl_global_init runs once per process; call_once keeps concurrent first calls from racing.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("network error (curl): cannot start a transfer"));
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed for the first URL and for every redirect, with at most five redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without signals, curl's timeouts work on the worker threads that run transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl writes its detail message here; the buffer lives until after curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A server that sends nothing for the stall time ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // stall_timeout is in milliseconds, and curl wants whole seconds, at least one. For example,
  // 2500 ms becomes 2 s, and 500 ms becomes 0, which is raised to 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.stall_timeout.count() / 1000)));
  // curl copies string options, so the temporary user-agent string may end after this call.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("kestrivon-ppk/" + options.current_version).c_str());
  // Without a CA file, curl verifies against its default trust store.
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Bodies of error responses still reach on_body, where the wrapped sink refuses them; the status
  // is reported after the transfer.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);

  bool started = false;
  auto inner_sink = std::move(transfer.sink);
  // The wrapper runs for the first body byte. It refuses any status but 200 and reports the
  // announced length before handing data to the caller's sink.
  transfer.sink = [&](const char* data, std::size_t bytes) {
    if (!started) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return false;
      started = true;
      if (on_start) {
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // curl gives -1 when no length was announced, which becomes nullopt.
        on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
      }
    }
    return inner_sink(data, bytes);
  };
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Oversize is checked first because its abort also ends as a write error. Status 0 means no HTTP
  // response arrived.
  if (transfer.too_large) return std::unexpected("ответ сервера обновлений больше " + std::to_string(transfer.limit) + " байт");
  if (status != 0 && status != 200) return std::unexpected("сервер обновлений ответил HTTP " + std::to_string(status));
  // An abort counts as cancellation only when the stop flag is really set.
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stop->load()) return std::unexpected(std::string("обновление прервано"));
  if (code != CURLE_OK) return std::unexpected(network_error(code, detail));
  // An empty 200 body never reaches the sink, so on_start is told a length of 0 here.
  if (!started && on_start) on_start(std::optional<std::uint64_t>(0));
  return {};
}

// The release a package is signed as must be the one offered, for this platform, and newer than the
// running one: a replayed older package, or another platform's, is refused before anything is unpacked.
std::expected<void, std::string> check_signed_release(const UpdaterOptions& options, const ReleaseOffer& offer,
                                                      const std::string& trusted_comment) {
  // The signed trusted comment must equal the comment built from package name, offered version and
  // platform key. Only its first 200 characters are echoed in the error.
  const std::string offered = release_comment(options.package_name, offer.version, options.platform_key);
  if (trusted_comment != offered) {
    return std::unexpected("signature check failed: the package is signed as \"" + trusted_comment.substr(0, 200) +
                           "\", the release offered is \"" + offered + "\"");
  }
  const auto current = parse_semantic_version(options.current_version);
  const auto signed_version = parse_semantic_version(offer.version);
  // A version that does not parse is refused as well.
  if (!current || !signed_version || compare_precedence(*signed_version, *current) <= 0) {
    return std::unexpected("signature check failed: the signed release " + offer.version + " is not newer than " +
                           options.current_version);
  }
  return {};
}

}  // namespace

std::expected<std::optional<ReleaseOffer>, std::string> Updater::check(const std::atomic<bool>& stop) const {
  std::string body;
  Transfer transfer;
  transfer.stop = &stop;
  // The manifest body is capped at kMaxManifestBytes.
  transfer.limit = kMaxManifestBytes;
  transfer.sink = [&body](const char* data, std::size_t bytes) {
    body.append(data, bytes);
    return true;
  };
  if (auto fetched = https_get(options_, options_.endpoint, transfer); !fetched) return std::unexpected(fetched.error());
  auto offer = parse_release_manifest(body, options_.platform_key);
  if (!offer) return std::unexpected(offer.error());
  const auto current = parse_semantic_version(options_.current_version);
  const auto offered = parse_semantic_version(offer->version);
  if (!current || !offered) return std::unexpected("версия " + options_.current_version + " не по SemVer 2.0.0");
  // An equal or older offered version yields an empty optional rather than an error.
  if (compare_precedence(*offered, *current) <= 0) return std::optional<ReleaseOffer>{};
  return std::optional<ReleaseOffer>{std::move(*offer)};
}

std::expected<void, std::string> Updater::download_and_install(const ReleaseOffer& offer, const DownloadEvents& events,
                                                               const std::atomic<bool>& stop) const {
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("временная папка для обновления не создана: " + error.message());
  // The scratch folder is never kept here, so it and the package are removed when the function
  // returns, after install_package has run.
  auto folder = Scratch::make_folder(temporary, std::string(kDownloadFolderPrefix));
  if (!folder) return std::unexpected("временная папка для обновления не создана: " + folder.error());
  const auto package = folder->path() / "package.tar.gz";
  // O_EXCL and O_NOFOLLOW create a new file inside the 0700 folder and never open an existing
  // entry or link.
  files::Descriptor file(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return std::unexpected("файл обновления не создан: " + parsers::os_error_text(errno));
  int write_error = 0;
  Transfer transfer;
  transfer.stop = &stop;
  transfer.limit = options_.max_package_bytes;
  // A failed write keeps its errno and aborts the transfer. Progress reports each chunk's size,
  // not a running total.
  transfer.sink = [&](const char* data, std::size_t bytes) {
    if (auto written = files::write_all(file.get(), std::string_view(data, bytes)); !written) {
      write_error = written.error();
      return false;
    }
    if (events.progress) events.progress(bytes);
    return true;
  };
  auto fetched = https_get(options_, offer.url, transfer, [&](std::optional<std::uint64_t> length) {
    if (events.started) events.started(length);
  });
  // The file is closed on every path. A close error matters only when the download itself
  // succeeded, and a write error takes precedence over it.
  const int close_error = file.close();
  if (write_error != 0 || (fetched && close_error != 0)) {
    return std::unexpected("файл обновления не записан: " + parsers::os_error_text(write_error != 0 ? write_error : close_error));
  }
  if (!fetched) return std::unexpected(fetched.error());
  // Finished fires after the full download and before the signature is verified.
  if (events.finished) events.finished();
  // The signature is checked against the file on disk, and its trusted comment is returned for the
  // release check.
  const auto trusted_comment = verify_minisign(options_.public_key, offer.signature, package);
  if (!trusted_comment) return std::unexpected(trusted_comment.error());
  if (auto release = check_signed_release(options_, offer, *trusted_comment); !release) return release;
  return install_package(package, options_.layout);
}

}  // namespace kestrivon::desktop
