#pragma once
// Reading records from a JSON value with the JSON reader's standard messages, e.g.
// "invalid type: integer `5`, expected a string", "missing field `path`", "duplicate field `id`",
// "invalid length 9, expected struct PpkRequest with 10 elements".
#include <kestrivon/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::json {

// How a value is named in an "invalid type" message: integer `5`, string "x", map, sequence, ...
std::string describe(const Value& value);

std::string invalid_type(const Value& value, std::string_view expected);
std::string invalid_value(const Value& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> read_string(const Value& value);
Read<double> read_f64(const Value& value);
Read<bool> read_bool(const Value& value);
Read<std::uint64_t> read_u64(const Value& value);
Read<std::uint32_t> read_u32(const Value& value);
Read<std::vector<std::string>> read_string_list(const Value& value);

// `reader` applied to a value that may be null (null reads as "none").
template <class F>
auto read_optional(const Value* value, F reader) -> Read<std::optional<typename decltype(reader(*value))::value_type>> {
  using T = typename decltype(reader(*value))::value_type;
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = reader(*value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>{std::move(*read)};
}

// The members of a record given as an object (keys in any order, each at most once, other keys
// skipped) or as an array of exactly fields.size() elements in field order. The result holds, per
// field, its value or null when the object lacks it. `required` names the fields an object must have.
Read<std::vector<const Value*>> read_record(const Value& value, std::string_view struct_name,
                                            std::span<const std::string_view> fields,
                                            std::span<const std::string_view> required);
// The same, where an array may stop after its first `min_elements` elements: the fields it leaves
// out read as null (for records whose trailing fields are optional).
Read<std::vector<const Value*>> read_record(const Value& value, std::string_view struct_name,
                                            std::span<const std::string_view> fields,
                                            std::span<const std::string_view> required, std::size_t min_elements);

// Reads a record's fields through read_record and hands them to `build`.
}  // namespace kestrivon::json
