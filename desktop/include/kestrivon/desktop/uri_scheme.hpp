#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivon::desktop {

struct SchemeRequest {
  std::string uri;
  std::string path;  // the URI's path, percent-decoding left to the handler
  std::string method;
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves one request of an asynchronous scheme. Runs on a thread of its own, never the main thread.
using AsyncSchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace kestrivon::desktop
