#include <kestrivon/maps/display.hpp>


namespace kestrivon::maps {

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation count and the allowed range of the second byte (which excludes overlong forms,
    // surrogates and code points above U+10FFFF).
    std::size_t continuation = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // A broken sequence is replaced as one maximal prefix; the offending byte starts afresh.
    std::size_t length = 1;
    bool complete = true;
    for (; length <= continuation; ++length) {
      if (i + length >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + length]);
      const bool fits = length == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!fits) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, continuation + 1));
      i += continuation + 1;
    } else {
      out += replacement;
      i += length;
    }
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrivon::maps
