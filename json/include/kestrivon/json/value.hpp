#pragma once
// A JSON document as it was written: object members keep their order and their repeats, and whole
// numbers stay whole. The readers of our records need both to report a key given twice and to tell
// an integer from a fraction the way the messages the user sees describe them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrivon::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data;

  bool is_null() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;
  bool is_number() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  const Object* as_object() const;
  // The first member of that name, or null when there is none.
  const Value* find(std::string_view key) const;
};

// One member of an object: its key and its value. A struct of its own rather than std::pair, which
// some standard libraries refuse to name while Value is still incomplete.
struct Member {
  Member() = default;
  Member(std::string key, Value value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Value second;
};

// Defined once Value is complete (an Object holds pairs of Value).
inline bool Value::is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
inline bool Value::is_string() const { return std::holds_alternative<std::string>(data); }
inline bool Value::is_array() const { return std::holds_alternative<Array>(data); }
inline bool Value::is_object() const { return std::holds_alternative<Object>(data); }
inline bool Value::is_number() const {
  return std::holds_alternative<std::int64_t>(data) || std::holds_alternative<std::uint64_t>(data) ||
         std::holds_alternative<double>(data);
}
inline const std::string* Value::as_string() const { return std::get_if<std::string>(&data); }
inline const Array* Value::as_array() const { return std::get_if<Array>(&data); }
inline const Object* Value::as_object() const { return std::get_if<Object>(&data); }

// Arrays and objects nested deeper than this are refused like any other fault of the text; no record
// we read comes near it.
inline constexpr std::size_t kMaxNesting = 512;

// Strict JSON (RFC 8259). The error text names the byte offset of the fault.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace kestrivon::json
