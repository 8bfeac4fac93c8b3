#pragma once
// The end-user agreement: the texts installed beside the program and the per-user acceptance record,
// which binds an acceptance to the exact agreement text by its SHA-256 digest.
#include <cstdint>
#include <kestrivon/app/digest.hpp>
#include <kestrivon/app/version.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivon::app {

inline constexpr std::string_view eula_file = "EULA-ru.txt";
inline constexpr std::string_view third_party_file = "THIRD-PARTY.md";
inline constexpr std::string_view rtklib_license_file = "RTKLIB-LICENSE.txt";
inline constexpr std::string_view acceptance_file = "eula-accepted.json";

// A record is some 200 bytes and the installed texts some kilobytes; larger files are not read (the
// record then counts as missing, a text as not installed).
inline constexpr std::uint64_t max_acceptance_bytes = 64 * 1024;
inline constexpr std::uint64_t max_resource_text_bytes = 16 * 1024 * 1024;

// The whole UTF-8 content of an installed text. Never fails: without a resource folder, for a file that
// cannot be read, or for content that is not UTF-8, it is the text that tells the user the
// installation is broken, naming the file as passed.
std::string read_resource_text(const std::optional<std::filesystem::path>& resource_dir, std::string_view file_name);

// "eula-accepted.json" in the application data folder, or nothing without that folder.
std::optional<std::filesystem::path> acceptance_path(const std::optional<std::filesystem::path>& app_data_dir);

// Digest text of the agreement as the user saw it (the bytes of the text, a byte-order mark included).
std::string eula_text_hash(std::string_view text);

struct Acceptance {
  std::string text_hash;
  std::string accepted_at;
  std::string app_version;
};

// UTC moment as RFC 3339 with "+00:00"; the fraction is left out for a whole second and otherwise
// has 3, 6 or 9 digits, the fewest of these that hold it exactly.
std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> moment);

// The record as stored: indented by two spaces, keys in declaration order, no final line break.
std::string acceptance_json(const Acceptance& record);

// A record given as an object (each of the three keys exactly once, any order, other keys skipped) or
// as an array of exactly three strings. The error is the JSON reader's message.
std::expected<Acceptance, std::string> parse_acceptance(std::string_view text);

}  // namespace kestrivon::app
