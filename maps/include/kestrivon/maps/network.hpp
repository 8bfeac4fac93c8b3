#pragma once
// The map server as the map commands reach it: the server list tried in order, the HTTP client
// settings, one streamed GET per request, and the Russian texts of network failures.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::maps {

struct MapServerSettings {
  // SERVER_BASES: scheme and host of each map server, no trailing slash, tried in this order.
  std::vector<std::string> server_bases;
  std::chrono::milliseconds connect_timeout{15'000};
  // The wait for the answer's head, and then for each next piece of the body; also the span over
  // which a body's average rate must reach a useful one, or it is given up like a stalled one.
  std::chrono::milliseconds read_timeout{60'000};
  // The longest file a download writes for a region whose catalogue size is 0 (unknown). The largest
  // region is under 500 MB; 4 GiB is the bound the program puts on any file it receives or unpacks.
  std::uint64_t max_unsized_archive_bytes = std::uint64_t{4} << 30;
  // Certificates to trust in place of the system's (a test server's own); none: the system's.
  std::optional<std::filesystem::path> ca_file;
};

// The server list built into this program, with the standard time-outs and the system's trust.
MapServerSettings builtin_server_settings();

struct HttpError {
  enum class Kind { Timeout, Certificate, Connect, Other };
  Kind kind = Kind::Other;
  std::string description;  // the HTTP client's own text
};

// "Сервер не отвечает…" for a time-out, "Сертификат сервера не заслуживает доверия…" for a
// certificate the client does not trust, "Не удалось связаться…" for a failed connection, else
// "Ошибка связи с сервером: {description}".
std::string network_error_text(const HttpError& error);

inline constexpr std::string_view untrusted_certificate_text =
    "Сертификат сервера не заслуживает доверия, соединение прервано. Проверьте дату и время на компьютере.";

// The code, a space and its standard English reason phrase ("404 Not Found"), or
// "<unknown status code>" in place of the phrase.
std::string status_text(long status);

// One HTTP client, built for one command call and used for its requests one after the other.
class HttpClient {
 public:
  // Fails with the client's own text.
  static std::expected<HttpClient, std::string> build(const MapServerSettings& settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  struct Receiver {
    // The status of the answer's head; false leaves the body unread.
    std::function<bool(long status)> on_head;
    // One piece of the body; false stops reading.
    std::function<bool(std::span<const char> piece)> on_piece;
    // Asked several times a second in every phase (connecting, waiting for the head, between and
    // during pieces); true ends the request at once. May be empty.
    std::function<bool()> stop_requested;
  };

  struct Outcome {
    bool head_received = false;
    long status = 0;
    bool stopped = false;            // a receiver call asked to end the transfer
    bool cancelled = false;          // ended because `stop_requested` said so
    std::optional<HttpError> error;  // the transfer failed (before or after the head)
    // The whole file's length, as the Content-Range header of the answer's head gives it.
    std::optional<std::uint64_t> complete_length;
  };

  // GET url; with `range_from`, the header "Range: bytes={range_from}-" (sent again to each
  // address a redirect leads to). Up to 10 redirects to HTTPS addresses are followed; any other
  // redirect answer is the outcome, with its status.
  Outcome get(const std::string& url, std::optional<std::uint64_t> range_from, const Receiver& receiver);

 private:
  // One request; sets `redirect` (and gives no outcome) when the answer is a redirect to follow.
  Outcome request(const std::string& url, std::optional<std::uint64_t> range_from, const Receiver& receiver,
                  bool may_redirect, std::optional<std::string>& redirect);
  struct Handles;
  explicit HttpClient(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace kestrivon::maps
