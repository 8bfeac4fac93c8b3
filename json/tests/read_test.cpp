/*
 * Tests `parse` and the readers: repeated keys and number kinds, broken documents, the nesting
 * limit, the exact error texts, records read from objects or arrays, and variant lists.
 */
#include <kestrivon/json/read.hpp>

#include <gtest/gtest.h>

namespace kestrivon::json {
namespace {

// A failed parse is recorded but still gives a default Value, so the test goes on to its other
// checks.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value{};
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberKinds) {
  const Value v = parsed(R"({"a": 1, "a": -2, "b": [1.5, "x", null, true]})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()->size(), 3u);
  // The first "a" is 1 and is stored as unsigned; the second, -2, is signed and sits at index 1.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(v.find("a")->data));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>((*v.as_object())[1].second.data));
  EXPECT_EQ(v.find("b")->as_array()->size(), 4u);
}

TEST(JsonParse, RejectsBrokenDocuments) {
  // Empty text, an unclosed object, a trailing comma, text after the value, a cut-off literal, and
  // single-quoted keys.
  for (std::string_view text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

// For example, nested("[", 2, "1", "]") gives "[[1]]".
std::string nested(std::string_view open, std::size_t depth, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// "objects at the limit" has kMaxNesting - 1 wrappers plus the inner {}, which makes exactly
// kMaxNesting objects. In "mixed", each "[{\"k\":" opens two containers, so kMaxNesting / 2
// repeats reach the limit and "[1]" goes one beyond it.
TEST(JsonParse, NestingHasALimitThatFailsLikeAParseError) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  } cases[] = {
      {"arrays at the limit", nested("[", kMaxNesting, "1", "]"), true},
      {"objects at the limit", nested("{\"a\":", kMaxNesting - 1, "{}", "}"), true},
      {"arrays one deeper", nested("[", kMaxNesting + 1, "", "]"), false},
      {"objects one deeper", nested("{\"k\":", kMaxNesting, "{}", "}"), false},
      {"mixed, one deeper", nested("[{\"k\":", kMaxNesting / 2, "[1]", "}]"), false},
      // A quarter of a million open arrays, never closed: once built and freed recursively, this
      // ended the program with a stack overflow.
      {"250,000 open arrays", std::string(250'000, '['), false},
      {"250,000 nested arrays inside a record", "{\"text_hash\": " + nested("[", 250'000, "", "]") + "}", false},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    EXPECT_EQ(value.has_value(), c.reads) << c.name;
    // Failed cases must fail through the depth check. The expected text assumes kMaxNesting is
    // 512.
    if (!c.reads && !value) {
      EXPECT_NE(value.error().find("nested deeper than 512"), std::string::npos) << c.name;
    }
  }
  // A deep value that reads is still an ordinary value: it copies, compares and frees.
  const auto deepest = parse(nested("[", kMaxNesting, "\"x\"", "]"));
  ASSERT_TRUE(deepest.has_value());
  const Value copy = *deepest;
  const Value* inner = &copy;
  // Walks down through kMaxNesting arrays to the string, showing the copy kept every level.
  for (std::size_t i = 0; i < kMaxNesting; ++i) inner = &inner->as_array()->front();
  EXPECT_EQ(*inner->as_string(), "x");
}

// Each type error names the value as `describe` does: 1e0 shows as `1.0`, and 4294967295 is the
// largest value `read_u32` accepts.
TEST(JsonRead, TypeErrorsNameTheValueAsTheReaderDoes) {
  struct Case {
    std::string_view json;
    std::string expected;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected a string"},
      {"-5", "invalid type: integer `-5`, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected a string"},
      {"1e0", "invalid type: floating point `1.0`, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_string(parsed(c.json)).error(), c.expected) << c.json;
  EXPECT_EQ(read_f64(parsed("\"1\"")).error(), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(read_f64(parsed("15")).value(), 15.0);
  EXPECT_EQ(read_u64(parsed("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_string_list(parsed("[\"a\", 2]")).error(), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_u32(parsed("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_u32(parsed("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32(parsed("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(parsed("1.0")).error(), "invalid type: floating point `1.0`, expected u32");
}

// [1, 2, null] reads because null is a present element. The extra key "x" is ignored.
TEST(JsonRead, RecordsAsObjectOrArray) {
  constexpr std::string_view fields[] = {"a", "b", "c"};
  constexpr std::string_view required[] = {"a", "b"};
  struct Case {
    std::string_view json;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"b": 2, "a": 1, "x": 0})", ""},
      {R"({"a": 1})", "missing field `b`"},
      {R"({"a": 1, "b": 2, "a": 3})", "duplicate field `a`"},
      {R"([1, 2, null])", ""},
      {R"([1, 2])", "invalid length 2, expected struct Abc with 3 elements"},
      {R"([1, 2, 3, 4])", "invalid length 4, expected fewer elements in array"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Abc"},
  };
  for (const auto& c : cases) {
    auto read = read_record(parsed(c.json), "Abc", fields, required);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  auto read = read_record(parsed(R"({"b": 2, "a": 1})"), "Abc", fields, required);
  // Field c is absent from the object, so its pointer stays nullptr.
  EXPECT_EQ((*read)[2], nullptr);
}

// With `min_elements` set to 2, [1, 2] reads and c stays nullptr. The length message still quotes
// all 3 fields.
TEST(JsonRead, ArraysMayLeaveOutTrailingOptionalFields) {
  constexpr std::string_view fields[] = {"a", "b", "c"};
  constexpr std::string_view required[] = {"a", "b"};
  auto short_form = read_record(parsed("[1, 2]"), "Abc", fields, required, 2);
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ((*short_form)[2], nullptr);
  EXPECT_NE((*short_form)[1], nullptr);
  EXPECT_EQ(read_record(parsed("[1]"), "Abc", fields, required, 2).error(),
            "invalid length 1, expected struct Abc with 3 elements");
  EXPECT_EQ(read_record(parsed("[1, 2, 3, 4]"), "Abc", fields, required, 2).error(),
            "invalid length 4, expected fewer elements in array");
}

// Two choices are joined with "or", three with commas after "expected one of".
TEST(JsonRead, UnknownVariantListsTheChoices) {
  constexpr std::string_view two[] = {"geodetic", "ecef"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `geodetic` or `ecef`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace kestrivon::json
