/*
 * Runs loopback-only test servers that a client under test can reach over HTTPS or through a
 * proxy. LoopbackAcceptor binds a kernel-chosen loopback port, polls it together with a wake pipe,
 * and gives each accepted socket its own thread; one byte written to that pipe ends the accept
 * loop and any handler that polls the pipe. TestMapServer writes a self-signed certificate to a
 * PEM file for clients to trust, then answers one request per connection from registered bytes,
 * files or a folder, shaped by scripted answers (redirects, statuses, ranges, stalls, drops,
 * endless bodies). Its configuration, request log and stall state share one mutex, and waits end
 * on a condition variable when stalls are released or the server stops. TestConnectProxy tunnels
 * CONNECT requests to loopback ports, and SilentListener listens but never accepts.
 */
#include "map_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::maps::testing {

namespace {

// Turns every failed setup step into a runtime_error carrying the step's name.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test map server: ") + what);
}

// The certificate is set as both issuer and subject in the context, so extensions such as a "hash"
// key identifier resolve against the certificate itself; X509_add_ext stores its own copy, which
// is why the local one is freed.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a self-signed certificate for `names`, valid for a day.
SSL_CTX* make_context(const std::filesystem::path& ca_file, const std::string& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // Version value 2 means X509v3, which the extensions below require; the serial is the process
  // id.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  // Validity starts an hour in the past, so a client clock running slightly behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test map server"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert, NID_subject_key_identifier, "hash");
  add_extension(cert, NID_subject_alt_name, names.c_str());
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

  // The PEM is written before the TLS context exists, so clients can load it as soon as the
  // constructor returns.
  FILE* out = std::fopen(ca_file.c_str(), "w");
  check(out != nullptr, "certificate file");
  PEM_write_X509(out, cert);
  std::fclose(out);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr, "TLS context");
  check(SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1, "TLS identity");
  // The context holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

// The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads it
// back into `port`.
int listen_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(fd, backlog) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// SSL_write takes an int length, so writes go out in chunks of at most 1 GiB, advancing past each
// partial write; false means the peer is gone or the connection failed.
bool write_all(SSL* ssl, const char* data, std::size_t length) {
  while (length > 0) {
    const int written = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The thread starts last, so the listener, port and pipe are ready before accept_loop reads them.
LoopbackAcceptor::LoopbackAcceptor(int backlog, std::function<void(int fd, int stopping)> handle) : handle_(std::move(handle)) {
  listener_ = listen_loopback(backlog, port_);
  check(::pipe2(wake_pipe_, O_CLOEXEC) == 0, "pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The wake byte is never read, so the pipe stays readable for the accept loop and for every
// handler that polls the stopping descriptor. Connections are joined only after the acceptor
// thread, once nothing can append to connections_.
LoopbackAcceptor::~LoopbackAcceptor() {
  (void)!::write(wake_pipe_[1], "x", 1);
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void LoopbackAcceptor::accept_loop() {
  while (true) {
    // Poll blocks without a timeout, and errors such as EINTR simply retry. The wake pipe is
    // checked first, so a stop wins even when a connection is pending.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Handler threads are kept until destruction and receive the pipe's read end as their stopping
    // signal.
    connections_.emplace_back([this, fd] { handle_(fd, wake_pipe_[0]); });
  }
}

TestMapServer::TestMapServer(std::filesystem::path folder, const std::string& names)
    : ca_file_(folder / "test-map-server.pem") {
  // A client that hangs up mid-answer must end that answer, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  ssl_context_ = make_context(ca_file_, names);
  // TestMapServer ignores the stopping descriptor and relies on stopping_ and wait_stall instead.
  acceptor_.emplace(64, [this](int fd, int) { handle(fd); });
}

// Setting stopping_ makes every current and later wait_stall return false, so handlers abandon
// their answers; resetting the acceptor joins them before the TLS context they use is freed.
TestMapServer::~TestMapServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stall_ended_.notify_all();
  acceptor_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
}

std::string TestMapServer::base() const { return "https://127.0.0.1:" + std::to_string(acceptor_->port()); }

// Registered entries replace earlier ones for the same path and take precedence over the served
// folder.
void TestMapServer::serve(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  contents_[path] = Content{std::move(bytes), {}};
}

void TestMapServer::serve_file(const std::string& path, std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  contents_[path] = Content{std::nullopt, std::move(file)};
}

void TestMapServer::serve_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

// The answers are used in order, and the last one repeats for every later request to that path.
void TestMapServer::plan(const std::string& path, std::vector<ServedAnswer> answers) {
  std::lock_guard lock(mutex_);
  plans_[path] = std::deque<ServedAnswer>(answers.begin(), answers.end());
}

void TestMapServer::set_default_answer(ServedAnswer answer) {
  std::lock_guard lock(mutex_);
  default_answer_ = std::move(answer);
}

std::vector<SeenRequest> TestMapServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Bumping the generation wakes only stalls already waiting; a stall that starts afterwards waits
// its full duration again.
void TestMapServer::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    ++stall_generation_;
  }
  stall_ended_.notify_all();
}

// Binds a free port, then closes it, so connections to the returned address are very likely
// refused.
std::string TestMapServer::refused_base() {
  int port = 0;
  const int fd = listen_loopback(1, port);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(port);
}

// Returns true when the duration passes or release_stalls is called, and false only once the
// server is stopping.
bool TestMapServer::wait_stall(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = stall_generation_;
  stall_ended_.wait_for(lock, duration, [&] { return stopping_ || stall_generation_ != generation; });
  return !stopping_;
}

// Folder lookups accept only "/maps/<name>" with a single path component naming a regular file,
// e.g. "/maps/a.bin" maps to folder/a.bin, while "/maps/x/a.bin" and directories fall through to
// nullopt.
std::optional<TestMapServer::Content> TestMapServer::content_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (const auto found = contents_.find(path); found != contents_.end()) return found->second;
  constexpr std::string_view prefix = "/maps/";
  if (folder_ && path.starts_with(prefix)) {
    const std::string name = path.substr(prefix.size());
    const std::filesystem::path file = *folder_ / name;
    struct stat st {};
    if (name.find('/') == std::string::npos && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return Content{std::nullopt, file};
    }
  }
  return std::nullopt;
}

// With plan [A, B] requests get A, B, B, B…; a missing or empty plan gives the default answer.
ServedAnswer TestMapServer::answer_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = plans_.find(path);
  if (found == plans_.end() || found->second.empty()) return default_answer_;
  ServedAnswer answer = found->second.front();
  if (found->second.size() > 1) found->second.pop_front();
  return answer;
}

// Serves exactly one request per connection and always closes it afterwards.
void TestMapServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_context_));
  SSL_set_fd(ssl, fd);
  // Only an answer sent in full ends with a TLS close_notify, so clients can tell a truncated
  // answer from a complete one.
  const auto finish = [&](bool polite) {
    if (polite) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish(false);

  std::string head;
  char buffer[4096];
  // Reads until the blank line ending the head or 64 KiB; any request body is ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int count = SSL_read(ssl, buffer, sizeof buffer);
    if (count <= 0) return finish(false);
    head.append(buffer, static_cast<std::size_t>(count));
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The path is the text between the first two spaces, e.g. "GET /maps/a.bin HTTP/1.1" gives
  // "/maps/a.bin".
  const std::size_t path_start = request_line.find(' ') + 1;
  const std::string path = request_line.substr(path_start, request_line.find(' ', path_start) - path_start);
  std::string range;
  for (std::size_t at = line_end + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    // Header names match regardless of case; with several Range headers the last one wins, minus
    // one leading space.
    if (lower(line).starts_with("range:")) range = line.substr(line.find(':') + 1);
    if (!range.empty() && range.front() == ' ') range.erase(0, 1);
    at = end + 2;
  }
  {
    std::lock_guard lock(mutex_);
    // Logged before the answer is chosen, so stalled and dropped requests also appear in
    // requests().
    requests_.push_back({path, range});
  }

  ServedAnswer answer = answer_for(path);
  if (answer.stall_before_head.count() > 0 && !wait_stall(answer.stall_before_head)) return finish(false);

  if (answer.location) {
    // A redirect defaults to status 302 and carries the five-byte body "moved".
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status == 0 ? 302 : answer.status) +
                              " Test\r\nLocation: " + *answer.location + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
    write_all(ssl, reply.data(), reply.size());
    return finish(true);
  }

  // An answer's own body overrides whatever is registered for the path.
  const std::optional<Content> content = answer.body ? Content{answer.body, {}} : content_of(path);
  int status = answer.status;
  if (status == 0 && !content) status = 404;
  std::uint64_t total = 0;
  if (content) {
    if (content->bytes) total = content->bytes->size();
    else total = std::filesystem::file_size(content->file);
  }
  std::uint64_t from = 0;
  std::string extra;
  if (status == 0) {
    status = 200;
    if (range.starts_with("bytes=") && !answer.ignore_range) {
      from = std::stoull(range.substr(6));
      if (from >= total) {
        status = 416;
        extra = "Content-Range: bytes */" + std::to_string(total) + "\r\n";
      } else {
        status = 206;
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                std::to_string(total) + "\r\n";
      }
    }
  }
  const bool with_content = status == 200 || status == 206;
  // Statuses other than 200 and 206 send the five-byte body "error".
  const std::uint64_t length = with_content ? total - from : 5;
  const std::string length_header =
      answer.endless && with_content ? "" : "Content-Length: " + std::to_string(length) + "\r\n";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Test\r\n" + length_header + extra +
                      "Connection: close\r\n\r\n";
  // The status line goes out first, then up to 1000 "X-Wait" headers, each after a wait, so the
  // head stays unfinished for as long as wanted.
  if (answer.head_line_delay.count() > 0) {
    const std::string status_line = reply.substr(0, reply.find("\r\n") + 2);
    if (!write_all(ssl, status_line.data(), status_line.size())) return finish(false);
    reply.erase(0, status_line.size());
    for (int line = 0; line < 1000; ++line) {
      if (!wait_stall(answer.head_line_delay)) return finish(false);
      const std::string filler = "X-Wait: " + std::to_string(line) + "\r\n";
      if (!write_all(ssl, filler.data(), filler.size())) return finish(false);
    }
  }
  if (!write_all(ssl, reply.data(), reply.size())) return finish(false);
  if (!with_content) {
    write_all(ssl, "error", 5);
    return finish(true);
  }

  // File content is read with pread at from + sent, so range offsets need no seeking.
  FILE* file = content->bytes ? nullptr : std::fopen(content->file.c_str(), "rb");
  std::vector<char> piece(answer.piece_bytes);
  std::uint64_t sent = 0;
  bool stalled = false;
  while (sent < length) {
    // Once close_after body bytes are sent, the connection drops without close_notify.
    if (sent >= answer.close_after) return finish(false);
    // The stall happens once; pieces before it are clipped to end exactly at stall_after, e.g.
    // 4096-byte pieces with stall_after 1000 send 1000 bytes, stall, then 4096 at a time.
    if (!stalled && sent >= answer.stall_after) {
      stalled = true;
      if (!wait_stall(answer.stall)) break;
    }
    std::uint64_t size = std::min<std::uint64_t>({piece.size(), length - sent, answer.close_after - sent});
    if (!stalled && answer.stall_after > sent) size = std::min(size, answer.stall_after - sent);
    if (file != nullptr) {
      const ssize_t got = ::pread(::fileno(file), piece.data(), size, static_cast<off_t>(from + sent));
      if (got <= 0) break;
      size = static_cast<std::uint64_t>(got);
    } else {
      std::copy_n(content->bytes->data() + from + sent, size, piece.data());
    }
    if (!write_all(ssl, piece.data(), size)) break;
    sent += size;
    // The piece delay falls between pieces, never after the last one.
    if (answer.piece_delay.count() > 0 && sent < length && !wait_stall(answer.piece_delay)) break;
  }
  if (file != nullptr) std::fclose(file);
  if (answer.endless && sent == length) {
    // Until the client hangs up; a cap keeps a client that never does from filling the disk.
    std::fill(piece.begin(), piece.end(), 'x');
    // Filler follows the real content until the client hangs up or 1 GiB is sent, and the close is
    // abrupt.
    for (std::uint64_t more = 0; more < (1ull << 30) && write_all(ssl, piece.data(), piece.size()); more += piece.size()) {
    }
    return finish(false);
  }
  // Polite only when every promised byte was sent.
  finish(sent == length);
}

TestConnectProxy::TestConnectProxy(std::function<void(const std::string&)> on_tunnel)
    : on_tunnel_(std::move(on_tunnel)) {
  // Connection threads receive the acceptor's stopping pipe, which ends open tunnels on
  // destruction.
  acceptor_.emplace(64, [this](int fd, int stopping) { tunnel(fd, stopping); });
}

TestConnectProxy::~TestConnectProxy() { acceptor_.reset(); }

std::string TestConnectProxy::base() const { return "http://127.0.0.1:" + std::to_string(acceptor_->port()); }

std::vector<std::string> TestConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

// Reads the proxy request head as plain text; the TLS to the server runs inside the tunnel.
void TestConnectProxy::tunnel(int client, int stopping) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t count = ::read(client, buffer, sizeof buffer);
    if (count <= 0) return (void)::close(client);
    head.append(buffer, static_cast<std::size_t>(count));
  }
  // "CONNECT 127.0.0.1:port HTTP/1.1": only loopback targets are tunnelled.
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::string prefix = "CONNECT 127.0.0.1:";
  const auto refuse = [client](const char* reply) {
    (void)!::write(client, reply, std::strlen(reply));
    ::close(client);
  };
  if (!line.starts_with(prefix)) return refuse("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  const std::string target = line.substr(8, line.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    tunnels_.push_back(target);
    // The callback runs while mutex_ is held.
    if (on_tunnel_) on_tunnel_(target);
  }
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is the text after the colon; the address is always loopback, whatever the target
  // says.
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.find(':') + 1))));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    return refuse("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }
  // The head real proxies send, with a header of its own that is no part of the server's answer.
  const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n";
  bool open = ::write(client, established.data(), established.size()) == static_cast<ssize_t>(established.size());
  // Bytes the client sent after its head belong to the tunnel (a TLS hello sent at once).
  const std::size_t head_end = head.find("\r\n\r\n") + 4;
  if (open && head.size() > head_end) {
    open = ::write(server, head.data() + head_end, head.size() - head_end) > 0;
  }
  // Relays both ways until either side ends or the stopping pipe turns readable; then both sockets
  // close.
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopping, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    for (int side = 0; side < 2 && open; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t count = ::read(fds[side].fd, buffer, sizeof buffer);
      if (count <= 0) {
        open = false;
        break;
      }
      const int to = side == 0 ? server : client;
      for (ssize_t done = 0; done < count && open;) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        const ssize_t written = ::send(to, buffer + done, static_cast<std::size_t>(count - done), MSG_NOSIGNAL);
        if (written <= 0) open = false;
        else done += written;
      }
    }
  }
  ::close(server);
  ::close(client);
}

// Nothing ever accepts, so connections pile up in the backlog and a TLS handshake never gets an
// answer.
SilentListener::SilentListener() { fd_ = listen_loopback(16, port_); }
SilentListener::~SilentListener() { ::close(fd_); }
std::string SilentListener::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace kestrivon::maps::testing
