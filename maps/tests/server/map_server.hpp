#pragma once
// A map server of the tests' own: HTTPS on the loopback interface with a certificate it makes
// itself, serving archives and catalogues under /maps/, with faults injected on request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrivon::maps::testing {

// How the server answers one request.
struct ServedAnswer {
  int status = 0;  // 0: 200, or 206 for a "Range: bytes=N-" request; any other: that status, no content
  bool ignore_range = false;                 // answer 200 with the whole file even to a Range request
  std::optional<std::string> body;           // these bytes in place of the file (a wrong file)
  std::chrono::milliseconds stall_before_head{0};
  std::uint64_t stall_after = std::numeric_limits<std::uint64_t>::max();  // body bytes sent before the stall
  std::chrono::milliseconds stall{0};
  std::uint64_t close_after = std::numeric_limits<std::uint64_t>::max();  // body bytes sent before a hang-up
  std::size_t piece_bytes = 64 * 1024;
  std::chrono::milliseconds piece_delay{0};
  // A redirect: this Location header with `status` (302 when 0) and no content.
  std::optional<std::string> location;
  // After the content, bytes without end (no Content-Length) until the client hangs up.
  bool endless = false;
  // The head sent a line at a time, this long apart: the status line, then filler header lines
  // for as long as the client listens, and only then the rest.
  std::chrono::milliseconds head_line_delay{0};
};

// Answers that keep a client waiting in each phase after its request: no reply at all, a head that
// comes a line every 5 s, a body that comes a piece of 1000 bytes every 5 s.
struct WaitingAnswers {
  ServedAnswer no_reply;
  ServedAnswer slow_head;
  ServedAnswer slow_body;
};

inline WaitingAnswers waiting_answers() {
  using namespace std::chrono_literals;
  WaitingAnswers answers;
  answers.no_reply.stall_before_head = 10min;
  answers.slow_head.head_line_delay = 5s;
  answers.slow_body.piece_bytes = 1000;
  answers.slow_body.piece_delay = 5s;
  return answers;
}

// Accepts connections on a loopback port and hands each to a thread of its own, until destroyed;
// then it stops accepting, makes the handlers' `stopping` descriptor readable (for handlers that wait
// on their sockets) and joins every thread.
class LoopbackAcceptor {
 public:
  LoopbackAcceptor(int backlog, std::function<void(int fd, int stopping)> handle);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
  int port() const { return port_; }

 private:
  void accept_loop();

  std::function<void(int fd, int stopping)> handle_;
  int listener_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

struct SeenRequest {
  std::string path;
  std::string range;  // the Range header's value, empty when absent
};

class TestMapServer {
 public:
  // Makes a key and a self-signed certificate in `folder` and starts listening. The certificate
  // covers `names` (subject alternative names in OpenSSL's form): 127.0.0.1 and localhost unless told.
  explicit TestMapServer(std::filesystem::path folder, const std::string& names = "IP:127.0.0.1,DNS:localhost");
  ~TestMapServer();
  TestMapServer(const TestMapServer&) = delete;
  TestMapServer& operator=(const TestMapServer&) = delete;

  std::string base() const;                               // https://127.0.0.1:<port>
  const std::filesystem::path& ca_file() const { return ca_file_; }  // the certificate to trust

  // Content under a request path such as "/maps/moscow.pmtiles": bytes, or a file read as it is served.
  void serve(const std::string& path, std::string bytes);
  void serve_file(const std::string& path, std::filesystem::path file);
  // Files of a folder, served as /maps/<name> (looked up at each request).
  void serve_folder(std::filesystem::path folder);
  // Answers for the next requests of `path`, in order; the last one stays for every later request.
  void plan(const std::string& path, std::vector<ServedAnswer> answers);
  // The answer for every request without a plan (the usual one unless set).
  void set_default_answer(ServedAnswer answer);
  std::vector<SeenRequest> requests() const;

  // Ends every stall at once (the tests' way to let a stalled answer go on).
  void release_stalls();

  // An address where nothing listens: connections are refused.
  static std::string refused_base();

 private:
  struct Content {
    std::optional<std::string> bytes;
    std::filesystem::path file;
  };
  void handle(int fd);
  bool wait_stall(std::chrono::milliseconds duration);
  std::optional<Content> content_of(const std::string& path) const;
  ServedAnswer answer_for(const std::string& path);

  std::filesystem::path ca_file_;
  void* ssl_context_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable stall_ended_;
  bool stopping_ = false;
  std::uint64_t stall_generation_ = 0;
  std::map<std::string, Content> contents_;
  std::optional<std::filesystem::path> folder_;
  std::map<std::string, std::deque<ServedAnswer>> plans_;
  ServedAnswer default_answer_;
  std::vector<SeenRequest> requests_;
  std::optional<LoopbackAcceptor> acceptor_;  // last: its threads use everything above
};

// An HTTP proxy on the loopback interface that tunnels "CONNECT host:port" requests to loopback
// addresses, as corporate proxies do for HTTPS; its base address goes into `https_proxy`.
class TestConnectProxy {
 public:
  // `on_tunnel`, when given, hears the "host:port" of each CONNECT as it is opened.
  explicit TestConnectProxy(std::function<void(const std::string&)> on_tunnel = {});
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::string base() const;             // http://127.0.0.1:<port>
  std::vector<std::string> tunnels() const;  // the "host:port" of every CONNECT, in order

 private:
  void tunnel(int client, int stopping);

  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::function<void(const std::string&)> on_tunnel_;
  std::optional<LoopbackAcceptor> acceptor_;  // last: its threads use everything above
};

// A listening socket that never answers: connections are made by the system and then left
// waiting, so a TLS handshake with it never ends.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string base() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestrivon::maps::testing
