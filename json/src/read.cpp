/*
 * Turns parsed JSON values into typed results and builds the error texts used when a value does
 * not fit. `describe` names a value the same way in every message, using `quoted` and
 * `float_text`; the `invalid_*`, `missing_field`, `duplicate_field` and `unknown_variant` helpers
 * wrap that name in fixed wording. Each `read_*` function returns `Read<T>`, which holds either
 * the value or such a text. `read_record` takes a struct given as an object keyed by field name or
 * as an array in field order. It returns pointers into the given Value, so that Value must outlive
 * the result.
 */
#include <kestrivon/json/read.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrivon::json {

namespace {

// Only the quote, backslash, newline, carriage return and tab are escaped; every other byte is
// copied as it is. For example, a"b becomes "a\"b" with the surrounding quotes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// NaN and the infinities are handled first and get their own words. Any other value takes the
// shortest text that `std::to_chars` gives for it.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string text(buffer, end);
  // A value that prints like an integer gets ".0" so it still reads as floating point. For
  // example, 1.0 prints as "1" and becomes "1.0", while 1e20 prints as "1e+20" and keeps its
  // exponent unchanged.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Signed and unsigned integers both read as "integer"; sequences and maps are named without their
// contents.
std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return std::string("boolean `") + (v ? "true" : "false") + "`"; }
    std::string operator()(std::int64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(std::uint64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(double v) const { return "floating point `" + float_text(v) + "`"; }
    std::string operator()(const std::string& v) const { return "string " + quoted(v); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return text + "there are no variants";
  // One or two choices are introduced with "expected ", three or more with "expected one of ".
  text += expected.size() == 1 ? "expected " : expected.size() == 2 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only exactly two choices are joined with " or ". For example, {a, b, c} gives "`a`, `b`,
    // `c`".
    if (i > 0) text += expected.size() == 2 ? " or " : ", ";
    text += "`" + std::string(expected[i]) + "`";
  }
  return text;
}

Read<std::string> read_string(const Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return std::unexpected(invalid_type(value, "a string"));
}

// Integers are accepted and converted; a 64-bit integer above 2^53 may be rounded by the cast.
Read<double> read_f64(const Value& value) {
  if (const double* v = std::get_if<double>(&value.data)) return *v;
  if (const std::int64_t* v = std::get_if<std::int64_t>(&value.data)) return static_cast<double>(*v);
  if (const std::uint64_t* v = std::get_if<std::uint64_t>(&value.data)) return static_cast<double>(*v);
  return std::unexpected(invalid_type(value, "f64"));
}

Read<bool> read_bool(const Value& value) {
  if (const bool* v = std::get_if<bool>(&value.data)) return *v;
  return std::unexpected(invalid_type(value, "a boolean"));
}

// A negative signed integer has the right kind but the wrong range, so it is an invalid value
// rather than an invalid type.
Read<std::uint64_t> read_u64(const Value& value) {
  if (const std::uint64_t* v = std::get_if<std::uint64_t>(&value.data)) return *v;
  if (const std::int64_t* v = std::get_if<std::int64_t>(&value.data)) {
    if (*v >= 0) return static_cast<std::uint64_t>(*v);
    return std::unexpected(invalid_value(value, "u64"));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Either integer kind is accepted if it lies in 0..4294967295. For example, 4294967296 fails as an
// invalid value, while 1.0 is a double and fails as an invalid type.
Read<std::uint32_t> read_u32(const Value& value) {
  const std::uint64_t* whole = std::get_if<std::uint64_t>(&value.data);
  const std::int64_t* signed_whole = std::get_if<std::int64_t>(&value.data);
  if (whole == nullptr && signed_whole == nullptr) return std::unexpected(invalid_type(value, "u32"));
  if (whole != nullptr && *whole <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*whole);
  if (signed_whole != nullptr && *signed_whole >= 0 && *signed_whole <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*signed_whole);
  }
  return std::unexpected(invalid_value(value, "u32"));
}

// The first element that is not a string fails the whole list, with that element's own message and
// no index.
Read<std::vector<std::string>> read_string_list(const Value& value) {
  const Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Value& element : *array) {
    auto text = read_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Requires an array to hold every field.
Read<std::vector<const Value*>> read_record(const Value& value, std::string_view struct_name,
                                            std::span<const std::string_view> fields,
                                            std::span<const std::string_view> required) {
  return read_record(value, struct_name, fields, required, fields.size());
}

// `found[i]` belongs to `fields[i]`; nullptr means the field was absent. An array must have
// between `min_elements` and `fields.size()` elements. In an array, `required` is ignored and
// trailing fields stay nullptr. A JSON null element still yields a pointer, not nullptr.
Read<std::vector<const Value*>> read_record(const Value& value, std::string_view struct_name,
                                            std::span<const std::string_view> fields,
                                            std::span<const std::string_view> required, std::size_t min_elements) {
  std::vector<const Value*> found(fields.size(), nullptr);
  if (const Array* array = value.as_array()) {
    if (array->size() < min_elements) {
      // The message always quotes `fields.size()`, even when `min_elements` is smaller.
      return std::unexpected(invalid_length(array->size(), "struct " + std::string(struct_name) + " with " +
                                                               std::to_string(fields.size()) + " elements"));
    }
    if (array->size() > fields.size()) {
      return std::unexpected(invalid_length(array->size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < array->size(); ++i) found[i] = &(*array)[i];
    return found;
  }
  const Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(invalid_type(value, "struct " + std::string(struct_name)));
  // Keys that are not in `fields` are skipped, even when they repeat. A repeat of a listed field
  // fails as a duplicate. The order of keys does not matter.
  for (const auto& [key, member] : *object) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i]) continue;
      if (found[i] != nullptr) return std::unexpected(duplicate_field(key));
      found[i] = &member;
    }
  }
  // The check runs after the whole scan. The first missing name in `required` order is reported,
  // and required names absent from `fields` are never reported. For example, {"a":1} with a and b
  // required fails with missing field `b`.
  for (std::string_view name : required) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == name && found[i] == nullptr) return std::unexpected(missing_field(name));
    }
  }
  return found;
}

}  // namespace kestrivon::json
