#include <kestrivon/maps/display.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/maps/network.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fcntl.h>
#include <sys/socket.h>
#include <mutex>
#include <unistd.h>

#ifndef KESTRIVON_SERVER_BASES
#error "KESTRIVON_SERVER_BASES must name the map server's base addresses"
#endif

namespace kestrivon::maps {

namespace {

std::vector<std::string> split_bases(std::string_view list) {
  std::vector<std::string> bases;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(','), list.size());
    if (end > 0) bases.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return bases;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The server's certificate was refused: issued by an authority the client does not trust, not
// covering the server's name, expired or revoked. Not a missing connection: the user must hear it.
bool is_untrusted_certificate(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Failures that happen while the connection is being made: name look-up, TCP and the TLS handshake.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// The process or the system ran out of descriptors or memory for a socket.
bool is_local_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// How often a waiting request asks whether it is to stop: a stop is seen within this.
constexpr std::chrono::milliseconds stop_check_interval{200};

// Below this many bytes a second, on average over as long as the read time-out, a body is given up: a
// region would take days, and a server trickling bytes must not keep a download alive for ever.
constexpr std::uint64_t min_useful_rate = 1024;

using Clock = std::chrono::steady_clock;

// Whether a body keeps up the least useful rate on average over the last window. The average counts
// what bursts bring, not how fast each one comes: a few kilobytes now and then, each within the read
// time-out, are as slow as a steady trickle of the same average.
class BodyRate {
 public:
  BodyRate(std::chrono::milliseconds window, Clock::time_point start)
      : window_(window), step_(std::max(window / 64, std::chrono::milliseconds(1))) {
    marks_.push_back({start, 0});
  }

  void add(std::uint64_t bytes) { total_ += bytes; }

  // False once the bytes of the last window (or a little more) fall short of the rate.
  bool keeps_up(Clock::time_point now) {
    if (now - marks_.back().at >= step_) marks_.push_back({now, total_});
    // The newest mark that is at least a window old starts the span measured.
    while (marks_.size() >= 2 && now - marks_[1].at >= window_) marks_.pop_front();
    const Mark& from = marks_.front();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - from.at);
    if (span < window_) return true;
    return (total_ - from.total) * 1000 >= min_useful_rate * static_cast<std::uint64_t>(span.count());
  }

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;  // body bytes received by then
  };
  std::chrono::milliseconds window_;
  std::chrono::milliseconds step_;  // marks are at least this far apart: a window holds about 64
  std::deque<Mark> marks_;
  std::uint64_t total_ = 0;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At most this many redirects are followed for one request, as the HTTP client does by default.
constexpr int max_redirects = 10;

// Where a redirect from `url` to `location` leads, when it leads to HTTPS; a redirect to any other
// scheme is never followed.
std::optional<std::string> https_redirect_target(const std::string& url, const std::string& location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> target;
  char* scheme = nullptr;
  char* resolved = nullptr;
  // Setting a relative address on a handle that holds one resolves it against the old one.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
      curl_url_get(handle, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
    target = resolved;
  }
  curl_free(scheme);
  curl_free(resolved);
  curl_url_cleanup(handle);
  return target;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The whole file's length from a Content-Range value ("bytes 0-99/1234" or "bytes */1234"), when given.
std::optional<std::uint64_t> content_range_length(std::string_view value) {
  const std::size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = value.substr(slash + 1);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return length;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The state of one request, seen by libcurl's callbacks.
struct Transfer {
  const HttpClient::Receiver* receiver = nullptr;
  CURL* easy = nullptr;
  std::string url;
  bool may_redirect = false;             // another redirect may still be followed
  std::string location;                  // the current head's Location header
  std::optional<std::uint64_t> complete_length;  // the current head's Content-Range, the whole length
  std::optional<std::string> redirect;   // the address this answer redirects to, to be asked next
  std::chrono::milliseconds read_timeout{};
  std::chrono::steady_clock::time_point deadline;
  std::optional<BodyRate> rate;  // from the accepted head on
  HttpClient::Outcome outcome;
  int socket_error = 0;  // why the last socket could not be made

  // The client's sockets, made here so that a failure keeps its cause (the client only reports that
  // it could not connect) and so that no program started meanwhile inherits them.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) static_cast<Transfer*>(user)->socket_error = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (starts_with_ignoring_case(line, "http/")) {
      t.location.clear();
      t.complete_length.reset();
    }
    if (starts_with_ignoring_case(line, "location:")) t.location = trimmed(line.substr(9));
    if (starts_with_ignoring_case(line, "content-range:")) t.complete_length = content_range_length(trimmed(line.substr(14)));
    if (line != "\r\n" && line != "\n") return length;
    // The end of a head; interim answers (1xx) are followed by the real one.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    if (is_redirect(status) && t.may_redirect && !t.location.empty()) {
      t.redirect = https_redirect_target(t.url, t.location);
      // The redirect's own body is never read: the next address is asked instead.
      if (t.redirect) return 0;
    }
    t.outcome.head_received = true;
    t.outcome.status = status;
    t.outcome.complete_length = t.complete_length;
    const auto now = Clock::now();
    t.deadline = now + t.read_timeout;
    t.rate.emplace(t.read_timeout, now);
    if (!t.receiver->on_head(status)) {
      t.outcome.stopped = true;
      return 0;
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!t.receiver->on_piece(std::span<const char>(data, length))) {
      t.outcome.stopped = true;
      return length == 0 ? 1 : 0;
    }
    t.deadline = Clock::now() + t.read_timeout;
    if (t.rate) t.rate->add(length);
    return length;
  }
};

}  // namespace

MapServerSettings builtin_server_settings() {
  MapServerSettings settings;
  settings.server_bases = split_bases(KESTRIVON_SERVER_BASES);
  return settings;
}

std::string network_error_text(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::Timeout: return "Сервер не отвечает. Проверьте подключение к интернету.";
    case HttpError::Kind::Certificate: return std::string(untrusted_certificate_text);
    case HttpError::Kind::Connect: return "Не удалось связаться с сервером. Проверьте подключение к интернету.";
    case HttpError::Kind::Other: break;
  }
  return "Ошибка связи с сервером: " + error.description;
}

std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  MapServerSettings settings;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::build(const MapServerSettings& settings) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global_result)));
  if (settings.ca_file) {
    // The trusted certificates are read when the client is made, not at the first request.
    const int fd = ::open(settings.ca_file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(path_display(*settings.ca_file) + ": " + parsers::os_error_text(errno));
    ::close(fd);
  }
  auto handles = std::make_unique<Handles>();
  handles->settings = settings;
  handles->easy = curl_easy_init();
  handles->multi = curl_multi_init();
  if (handles->easy == nullptr || handles->multi == nullptr) {
    return std::unexpected(std::string("the HTTP client could not be initialised"));
  }
  return HttpClient(std::move(handles));
}

HttpClient::Outcome HttpClient::get(const std::string& url, std::optional<std::uint64_t> range_from,
                                    const Receiver& receiver) {
  std::string address = url;
  for (int redirects = 0;; ++redirects) {
    std::optional<std::string> redirect;
    Outcome outcome = request(address, range_from, receiver, redirects < max_redirects, redirect);
    if (!redirect) return outcome;
    address = std::move(*redirect);
  }
}

HttpClient::Outcome HttpClient::request(const std::string& url, std::optional<std::uint64_t> range_from,
                                        const Receiver& receiver, bool may_redirect,
                                        std::optional<std::string>& redirect) {
  CURL* easy = handles_->easy;
  const MapServerSettings& settings = handles_->settings;
  Transfer transfer;
  transfer.receiver = &receiver;
  transfer.easy = easy;
  transfer.url = url;
  transfer.may_redirect = may_redirect;
  transfer.read_timeout = settings.read_timeout;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  if (range_from) headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(*range_from) + "-").c_str());

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // A stop during a name look-up that never answers must not wait for it: the client's look-up
  // thread is left to end on its own (it frees what it holds) instead of being waited for.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Through an HTTPS proxy (the environment's, as the client's defaults have it) the proxy's own
  // "200 Connection established" is no answer of the map server.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);

  transfer.deadline = Clock::now() + settings.read_timeout;
  CURLM* multi = handles_->multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  bool timed_out = false;
  bool too_slow = false;
  while (!done) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(multi, &running);
    if (step != CURLM_OK) {
      transfer.outcome.error = HttpError{HttpError::Kind::Other, curl_multi_strerror(step)};
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (receiver.stop_requested && receiver.stop_requested()) {
      transfer.outcome.cancelled = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= transfer.deadline) {
      timed_out = true;
      break;
    }
    if (transfer.rate && !transfer.rate->keeps_up(now)) {
      too_slow = true;
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, stop_check_interval.count())),
                    nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  // The handle keeps its connections for the next request, but nothing that points into this call.
  curl_easy_reset(easy);
  curl_slist_free_all(headers);

  if (transfer.outcome.cancelled) return transfer.outcome;
  if (transfer.redirect) {
    redirect = std::move(transfer.redirect);
    return {};
  }
  if (timed_out) {
    transfer.outcome.error = HttpError{
        HttpError::Kind::Timeout, "Operation timed out after " + std::to_string(settings.read_timeout.count()) +
                                      " milliseconds without " + (transfer.outcome.head_received ? "data" : "an answer") +
                                      " from the server"};
  } else if (too_slow) {
    transfer.outcome.error =
        HttpError{HttpError::Kind::Timeout, "Operation too slow: less than " + std::to_string(min_useful_rate) +
                                                " bytes a second on average over " +
                                                std::to_string(settings.read_timeout.count()) + " milliseconds"};
  } else if (done && result != CURLE_OK && !(transfer.outcome.stopped && result == CURLE_WRITE_ERROR)) {
    std::string description = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
    HttpError::Kind kind = HttpError::Kind::Other;
    if (result == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::Timeout;
    else if (is_untrusted_certificate(result)) kind = HttpError::Kind::Certificate;
    // No socket could be made here: the network is not to blame, and the system's own cause is told.
    else if (is_local_shortage(transfer.socket_error)) description = parsers::os_error_text(transfer.socket_error);
    else if (!transfer.outcome.head_received && is_connect_failure(result)) kind = HttpError::Kind::Connect;
    transfer.outcome.error = HttpError{kind, description};
  }
  if (!transfer.outcome.head_received && !transfer.outcome.error) {
    transfer.outcome.error = HttpError{HttpError::Kind::Other, "the server sent no answer"};
  }
  return transfer.outcome;
}

}  // namespace kestrivon::maps
