#pragma once
// Command calls from the page and their answers, independent of GTK so that the dispatcher and its
// tests see plain values.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrivon::desktop {

// The arguments of one call as the page sent them.
struct JsonArguments {
  std::string text;  // JSON text of the argument value (normally an object)
};
struct BytesArguments {
  std::vector<std::uint8_t> bytes;  // the page passed an ArrayBuffer or a typed array
};
// The value has no JSON form (a function, a Symbol, a cycle, nesting too deep for the page to write):
// why, in the page's words.
struct UnreadableArguments {
  std::string reason;
};
using CallArguments = std::variant<JsonArguments, BytesArguments, UnreadableArguments>;

// A command answer: the JSON text of the value, or one error text.
using Answer = std::expected<std::string, std::string>;

// Answers one call exactly once, from any thread; later answers are ignored.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Responder(Sink sink);
  void operator()(Answer answer) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;
  CallArguments arguments;
  std::string window_label;
  Responder respond;
};

// Given a call, answers it (now or later) and returns true, or returns false for a name it does
// not know; the framework then answers "Command {} not found".
using InvokeHandler = std::function<bool(CommandCall&)>;

std::string command_not_found_text(const std::string& command);

}  // namespace kestrivon::desktop
