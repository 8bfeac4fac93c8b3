#pragma once
// A small HTTPS server on the loopback interface for the updater's tests: it makes its own
// certificate (written to a CA file the client is told to trust) and answers GET requests from a
// table of paths. One connection at a time, one request per connection.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kestrivon::desktop::test_support {

struct Reply {
  int status = 200;
  std::string body;
  bool announce_length = true;
};

class HttpsTestServer {
 public:
  // `stall`: accept connections but never answer (not even the TLS handshake).
  HttpsTestServer(const std::filesystem::path& folder, bool stall = false);
  ~HttpsTestServer();
  void set(const std::string& path, Reply reply);
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  int requests() const { return requests_; }

 private:
  void serve();
  void answer(int client);

  std::filesystem::path ca_file_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  bool stall_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

}  // namespace kestrivon::desktop::test_support
