// Any bytes through the camera-event parser: no crash, and a success always holds events.
#include <kestrivon/parsers/mrk.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = kestrivon::parsers::parse_mrk_core(text);
  if (file) {
    if (file->events.empty()) __builtin_trap();
    (void)kestrivon::parsers::model_display_name(file->model);
  } else {
    const auto& error = file.error();
    if (error.kind == kestrivon::parsers::MrkErrorKind::Read) __builtin_trap();  // only files fail to read
    if (error.kind == kestrivon::parsers::MrkErrorKind::Line && error.line == 0) __builtin_trap();
    (void)kestrivon::parsers::fmt_mrk_error(error);
  }
  return 0;
}
