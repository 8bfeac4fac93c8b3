/*
 * Unit tests for the text helpers: strict decimal and integer reading, splitting and trimming at
 * Unicode white space, and UTF-8 validation with lossy replacement, each checked against a table
 * of inputs and expected results.
 */
#include <kestrivon/parsers/text_fields.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrivon::parsers {
namespace {

TEST(TextFields, DecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},       {"-2.5", -2.5},   {"+2.5", 2.5},    {"1.", 1.0},          {".5", 0.5},
      {"1e3", 1000.0},  {"1E-3", 0.001},  {"-0", -0.0},     {"1e-400", 0.0},      {"-1e-5000", -0.0},
      {"", {}},         {"-", {}},        {"+", {}},        {"+-1", {}},          {"1e", {}},
      {" 1", {}},       {"1 ", {}},       {"1,5", {}},      {"inf", {}},          {"-infinity", {}},
      {"nan", {}},      {"NaN", {}},      {"1e400", {}},    {"0x10", {}},         {"1..2", {}},
  };
  // The sign bit is compared separately because -0.0 equals 0.0.
  for (const auto& c : cases) {
    const auto value = parse_decimal(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.text;
      EXPECT_EQ(std::signbit(*value), std::signbit(*c.value)) << c.text;
    }
  }
}

TEST(TextFields, Integers) {
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  EXPECT_EQ(parse_unsigned("+7", 255), 7u);
  // Leading zeros are allowed.
  EXPECT_EQ(parse_unsigned("007", 255), 7u);
  EXPECT_FALSE(parse_unsigned("256", 255));
  EXPECT_FALSE(parse_unsigned("-0", 255));
  EXPECT_FALSE(parse_unsigned("+", 255));
  EXPECT_FALSE(parse_unsigned("1.0", 255));
  // One above the largest 64-bit value; from_chars reports it out of range.
  EXPECT_FALSE(parse_unsigned("18446744073709551616", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(parse_signed("-12"), -12);
  EXPECT_EQ(parse_signed("+12"), 12);
  EXPECT_FALSE(parse_signed("--1"));
  EXPECT_FALSE(parse_signed("1a"));
}

TEST(TextFields, UnicodeWhiteSpace) {
  // Fields are separated by tab and space, a no-break space, and an em space followed by an
  // ideographic space, and the trailing carriage return is dropped.
  const auto fields = split_whitespace("\t a\xC2\xA0 b\xE2\x80\x83\xE3\x80\x80 c\r");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[2], "c");
  EXPECT_EQ(trim_whitespace("\xE2\x80\xA8 x y\x0B\xC2\x85"), "x y");
  EXPECT_EQ(trim_whitespace("\xFF x \xFF"), "\xFF x \xFF");  // invalid bytes are not white space
  EXPECT_TRUE(split_whitespace(" \t\r\n").empty());
}

TEST(TextFields, Utf8CheckAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("Ровер \xF0\x9F\x9B\xB0"));
  struct Case {
    std::string_view bytes, decoded;
  } cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xD0", "\xEF\xBF\xBD"},                       // cut short at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},           // one replacement for the started sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong form
  };
  // Every case must fail validation and decode to the expected replacements.
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.decoded);
  }
}

}  // namespace
}  // namespace kestrivon::parsers
