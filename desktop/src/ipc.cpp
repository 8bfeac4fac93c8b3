/*
 * Gives each answer to a front-end command a one-shot guarantee, and checks event names.
 */
#include <kestrivon/desktop/app_handle.hpp>
#include <kestrivon/desktop/ipc.hpp>

#include <atomic>

namespace kestrivon::desktop {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::operator()(Answer answer) const {
  // exchange returns the old flag atomically, so only the first call on any copy sharing this
  // state reaches the sink. Later answers are dropped.
  if (state_->answered.exchange(true)) return;
  state_->sink(std::move(answer));
}

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kestrivon::desktop
