/*
 * Formats the acceptance time, writes the acceptance record and reads it back. rfc3339_utc builds
 * the timestamp from zero-padded numbers and picks the fraction width from the nanoseconds that
 * are left. acceptance_json lays out the three fields in a fixed shape, with nlohmann producing
 * the quoted and escaped values. parse_acceptance refuses a leading byte-order mark, passes the
 * text to the project's JSON reader to find the three members, and then requires each of them to
 * be a string.
 */
#include <kestrivon/app/eula.hpp>
#include <kestrivon/json/read.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

namespace kestrivon::app {

namespace {

// Writes the decimal digits with leading zeros up to at least `width` characters: 7 at width 2
// gives "07", and 123 at width 2 stays "123". Twenty-four bytes hold any long long, so to_chars
// has room.
void append_number(std::string& out, long long value, int width) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (auto digits = end - buffer; digits < width; ++digits) out += '0';
  out.append(buffer, end);
}

// Serializing a one-string JSON value gives the text in quotes with JSON escaping, so any hash or
// version text stays valid JSON.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> moment) {
  using namespace std::chrono;
  // floor, not truncation, rounds toward the earlier day, so a moment before 1970 still gets a
  // time of day in [0, 24h).
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{moment - day};
  const long long nanos = time.subseconds().count();

  std::string text;
  append_number(text, static_cast<int>(date.year()), 4);
  text += '-';
  append_number(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  append_number(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  append_number(text, time.hours().count(), 2);
  text += ':';
  append_number(text, time.minutes().count(), 2);
  text += ':';
  append_number(text, time.seconds().count(), 2);
  if (nanos != 0) {
    text += '.';
    // The fewest digits that are exact: 500ms is 500000000 ns, a multiple of 1000000, so it
    // becomes ".500". 1500us is 1500000 ns, which passes only the 1000 test, so it becomes
    // ".001500".
    if (nanos % 1'000'000 == 0) {
      append_number(text, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_number(text, nanos / 1'000, 6);
    } else {
      append_number(text, nanos, 9);
    }
  }
  return text + "+00:00";
}

std::string acceptance_json(const Acceptance& record) {
  return "{\n  \"text_hash\": " + quoted(record.text_hash) + ",\n  \"accepted_at\": " + quoted(record.accepted_at) +
         ",\n  \"app_version\": " + quoted(record.app_version) + "\n}";
}

std::expected<Acceptance, std::string> parse_acceptance(std::string_view text) {
  // Our JSON reader would step over a byte-order mark; the record format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto document = json::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));

  static constexpr std::array<std::string_view, 3> fields{"text_hash", "accepted_at", "app_version"};
  // Members come back in the order of `fields`, which is why values[0..2] can be passed to the
  // Acceptance members in declaration order.
  auto members = json::read_record(*document, "Acceptance", fields, fields);
  if (!members) return std::unexpected(std::move(members.error()));

  std::array<std::string, 3> values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A number or null in one of the three fields is refused here, with the reader's message.
    auto value = json::read_string(*(*members)[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = std::move(*value);
  }
  return Acceptance{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

}  // namespace kestrivon::app
