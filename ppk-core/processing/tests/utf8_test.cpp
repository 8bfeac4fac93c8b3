/*
 * Tests the UTF-8 helpers: utf8_lossy keeps valid text and writes the three-byte replacement
 * character for invalid input, and next_code_point reads one code point at index i and moves i
 * past it.
 */
#include <kestrivon/processing/utf8.hpp>

#include <gtest/gtest.h>

namespace kestrivon::processing {
namespace {

TEST(Utf8, LossyDecodingReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string_view bytes, decoded;
  } cases[] = {
      {"Ровер \xF0\x9F\x9B\xB0", "Ровер \xF0\x9F\x9B\xB0"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xD0", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                      // one replacement for the started sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
  };
  // A truncated but valid prefix, as in the E2 82 case, costs one replacement, while surrogate and
  // overlong sequences cost one per byte.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.decoded);
}

TEST(Utf8, CodePoints) {
  const std::string_view text = "aЖ€\xF0\x9F\x93\xB7\xFF";
  std::size_t i = 0;
  EXPECT_EQ(next_code_point(text, i), U'a');
  EXPECT_EQ(next_code_point(text, i), U'Ж');
  EXPECT_EQ(next_code_point(text, i), U'€');
  EXPECT_EQ(next_code_point(text, i), U'\U0001F4F7');
  EXPECT_EQ(next_code_point(text, i), U'\uFFFD');
  // Five reads take 1+2+3+4+1 = 11 bytes, so the stray final byte still advances the index by one
  // and i lands exactly on the end.
  EXPECT_EQ(i, text.size());
}

}  // namespace
}  // namespace kestrivon::processing
