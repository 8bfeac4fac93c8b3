/*
 * Decodes UTF-8 with one shared check: sequence_length tests the bytes at an index against the
 * well-formed ranges and returns the sequence's length, or minus the number of bytes to skip as
 * one bad unit. next_code_point turns a valid sequence into a code point and advances the index
 * past whatever it consumed. utf8_lossy copies valid sequences byte for byte and puts one U+FFFD
 * in place of each invalid start.
 */
#include <kestrivon/processing/utf8.hpp>

namespace kestrivon::processing {

namespace {

// Length of the valid sequence at text[i], or minus the length of its invalid start.
int sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // A sequence cut short by the end of the text skips only the bytes present, e.g. a lone
    // "\xE2\x82" at the end gives -2.
    if (i + k >= text.size()) return -k;
    const unsigned char c = byte(i + k);
    // Only the second byte has a narrowed range. A failing byte at position k is not consumed, so
    // it starts the next sequence: "\xC3A" gives -1 and 'A' is then read as itself.
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return length;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const int length = sequence_length(text, i);
  // The caller must keep i below text.size(); an invalid start yields U+FFFD and still moves i
  // forward by at least one.
  if (length < 0) {
    i += static_cast<std::size_t>(-length);
    return U'\uFFFD';
  }
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  char32_t c = 0;
  switch (length) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    // Only length 4 reaches here, since sequence_length returns 1 to 4 when positive.
    default: c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return c;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      // The UTF-8 bytes of U+FFFD, written once per invalid start however many bytes it covers.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

}  // namespace kestrivon::processing
