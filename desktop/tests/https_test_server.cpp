#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace kestrivon::desktop::test_support {

namespace {

// A self-signed certificate for 127.0.0.1, valid for a day.
std::pair<EVP_PKEY*, X509*> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The start time is set 60 seconds back, so a check made at once is not before the certificate's
  // validity.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  return {key, cert};
}

}  // namespace

HttpsTestServer::HttpsTestServer(const std::filesystem::path& folder, bool stall) : stall_(stall) {
  auto [key, cert] = make_certificate();
  ca_file_ = folder / "ca.pem";
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write the CA file");
  PEM_write_X509(out, cert);
  std::fclose(out);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // ones are released.
  X509_free(cert);
  EVP_PKEY_free(key);
  context_ = ctx;

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so bind picks a free port that getsockname then reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on the loopback interface");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The serving thread starts last, after everything it reads is set.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // The loop sees stop_ within one 50 ms poll, so join returns promptly.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsTestServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void HttpsTestServer::serve() {
  std::vector<int> held;  // stalled connections stay open until the server ends
  while (!stop_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Every accepted connection is counted, stalled ones included.
    ++requests_;
    if (stall_) {
      // A held connection gets no handshake, so the client waits until its own timeout.
      held.push_back(client);
      continue;
    }
    answer(client);
    ::close(client);
  }
  for (int fd : held) ::close(fd);
}

void HttpsTestServer::answer(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    // Reads until the end of the headers or 64 KiB; any request body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // From "GET /path HTTP/1.1" this takes "/path".
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    // Unknown paths get a 404 with the body "not found" and an announced length.
    Reply reply{404, "not found", true};
    {
      std::lock_guard lock(mutex_);
      if (const auto found = replies_.find(path); found != replies_.end()) reply = found->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    // Without Content-Length, the body ends when the server closes the connection.
    if (reply.announce_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    const std::string whole = head + reply.body;
    for (std::size_t sent = 0; sent < whole.size();) {
      // The reply is written in chunks of at most 16384 bytes until all is sent or a write fails.
      const int n = SSL_write(ssl, whole.data() + sent, static_cast<int>(std::min<std::size_t>(whole.size() - sent, 16384)));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace kestrivon::desktop::test_support
