// map-test-server: the tests' map server as a program, for the end-to-end tests and benchmarks.
//
//   map-test-server --folder DIR [--piece-bytes 65536] [--piece-delay-ms 0] [--silent-ms 0] [--proxy]
//
// --silent-ms: after reading each request, say nothing this long (or until it ends) before answering.
// Serves the files of DIR as /maps/<name> over HTTPS on 127.0.0.1, with a certificate that it
// writes to DIR/test-map-server.pem. Prints the base address on the first line and the certificate
// path on the second (and, with --proxy, the address of a CONNECT proxy to it on the third, for
// `https_proxy`, followed by a line "tunnel HOST:PORT" for each connection it tunnels), then serves
// until its standard input closes.
#include "map_server.hpp"

#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace kestrivon::maps::testing;
  std::filesystem::path folder;
  ServedAnswer answer;
  bool with_proxy = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--proxy") {
      with_proxy = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "map-test-server: " << name << " needs a value\n";
      return 2;
    }
    const std::string value = argv[i + 1];
    if (name == "--folder") folder = value;
    else if (name == "--piece-bytes") answer.piece_bytes = std::stoul(value);
    else if (name == "--piece-delay-ms") answer.piece_delay = std::chrono::milliseconds(std::stol(value));
    else if (name == "--silent-ms") answer.stall_before_head = std::chrono::milliseconds(std::stol(value));
    else {
      std::cerr << "map-test-server: unknown option " << name << "\n";
      return 2;
    }
  }
  if (folder.empty()) {
    std::cerr << "map-test-server: --folder is required\n";
    return 2;
  }
  TestMapServer server(folder);
  server.serve_folder(folder);
  server.set_default_answer(answer);
  std::optional<TestConnectProxy> proxy;
  if (with_proxy) {
    proxy.emplace([](const std::string& target) { std::cout << "tunnel " << target << std::endl; });
  }
  std::cout << server.base() << "\n" << server.ca_file().string() << "\n";
  if (proxy) std::cout << proxy->base() << "\n";
  std::cout << std::flush;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
