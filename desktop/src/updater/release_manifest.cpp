/*
 * Turns the text of a release manifest into a ReleaseOffer for one platform, and also parses and
 * orders SemVer strings and reports the key for the platform this build targets.
 * parse_release_manifest bounds the size, parses the JSON and reads the top-level record. It
 * checks the version with parse_semantic_version, picks the single entry matching the platform
 * key, and checks its url and signature. compare_precedence works on versions already parsed by
 * parse_semantic_version, whose identifier rules keep numeric pre-release parts free of leading
 * zeros.
 */
#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/json/read.hpp>
#include <kestrivon/json/value.hpp>

#include <array>
#include <charconv>

namespace kestrivon::desktop {

namespace {

// Accepts ASCII digits, ASCII letters and the hyphen only.
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text counts as non-numeric, so an empty part is never read as a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // Rejects leading zeros, so "007" fails while "0" passes.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars reports out of range above 2^64-1, so "18446744073709551616" yields nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each dot-separated part must be non-empty, so "a..b", a leading or trailing dot, or empty text
// all fail. The flag rejects "01" but still allows "0a", since that part is not all digits.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_leading_zero) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// Build metadata is cut at the first '+' before the pre-release is cut at the first '-', so a
// hyphen inside build metadata never reaches the pre-release split. For example, "1.2.3-rc.1+b5"
// gives build "b5", pre_release {"rc","1"} and core 1, 2, 3.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> numbers{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const auto value = numeric_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    *numbers[i] = *value;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

// Returns -1, 0 or 1 and ignores build metadata, so "1.0.0+a" and "1.0.0+b" compare equal.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  const auto three = [](const SemanticVersion& v) { return std::array{v.major, v.minor, v.patch}; };
  if (const auto order = three(a) <=> three(b); order != 0) return order < 0 ? -1 : 1;
  // A pre-release ranks below its normal version.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Both empty gives 0, and otherwise the version without a pre-release ranks higher: "1.0.0"
    // beats "1.0.0-rc".
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_numeric = all_digits(x), y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // Numeric identifiers compare as numbers; without leading zeros, a longer one is larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;  // ASCII order
    }
  }
  // When every shared identifier matches, the longer list ranks higher, so "alpha" is below
  // "alpha.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Each validation error carries the same prefix through fail. A missing platform entry returns its
// own unprefixed message instead.
std::expected<ReleaseOffer, std::string> parse_release_manifest(std::string_view text, std::string_view platform_key) {
  const auto fail = [](const std::string& why) {
    return std::unexpected("Сведения о выпуске на сервере обновлений неверны: " + why);
  };
  // The size is checked before parsing, which bounds the work spent on an oversized response.
  if (text.size() > kMaxManifestBytes) return fail("ответ больше " + std::to_string(kMaxManifestBytes) + " байт");
  auto document = json::parse(text);
  if (!document) return fail("это не JSON (" + document.error() + ")");

  static constexpr std::array<std::string_view, 4> kFields{"version", "notes", "pub_date", "platforms"};
  static constexpr std::array<std::string_view, 2> kRequired{"version", "platforms"};
  // The result is indexed in kFields order: required slots are dereferenced directly, and optional
  // ones go through read_optional.
  auto fields = json::read_record(*document, "manifest", kFields, kRequired);
  if (!fields) return fail(fields.error());
  ReleaseOffer offer;
  auto version = json::read_string(*(*fields)[0]);
  if (!version) return fail("`version`: " + version.error());
  // The version is only checked here and then stored as the original string. The message quotes at
  // most 64 characters of it.
  if (!parse_semantic_version(*version)) return fail("`version` \"" + version->substr(0, 64) + "\" не по SemVer 2.0.0");
  offer.version = std::move(*version);
  auto notes = json::read_optional((*fields)[1], json::read_string);
  if (!notes) return fail("`notes`: " + notes.error());
  if (*notes && (*notes)->size() > kMaxNotesBytes) {
    return fail("`notes` длиннее " + std::to_string(kMaxNotesBytes) + " байт");
  }
  // An absent `notes` becomes an empty string, and `pub_date` below is handled the same way.
  offer.notes = notes->value_or("");
  auto date = json::read_optional((*fields)[2], json::read_string);
  if (!date) return fail("`pub_date`: " + date.error());
  offer.pub_date = date->value_or("");

  const json::Object* platforms = (*fields)[3]->as_object();
  if (platforms == nullptr) return fail("`platforms`: " + json::invalid_type(*(*fields)[3], "a map"));
  const json::Value* entry = nullptr;
  // The loop scans every member instead of stopping at the first match, so a repeated platform key
  // fails rather than one copy being picked silently.
  for (const json::Member& member : *platforms) {
    if (member.first != platform_key) continue;
    if (entry != nullptr) return fail(json::duplicate_field(platform_key));
    entry = &member.second;
  }
  // The front end recognises this text as "no release for this system yet".
  if (entry == nullptr) return std::unexpected("no update for platform " + std::string(platform_key) + " in the release manifest");

  static constexpr std::array<std::string_view, 2> kEntryFields{"url", "signature"};
  // Both `url` and `signature` are required.
  auto entry_fields = json::read_record(*entry, "platform entry", kEntryFields, kEntryFields);
  if (!entry_fields) return fail(entry_fields.error());
  auto url = json::read_string(*(*entry_fields)[0]);
  if (!url) return fail("`url`: " + url.error());
  if (!url->starts_with("https://") || url->size() > 4096) return fail("адрес пакета не https://");
  offer.url = std::move(*url);
  auto signature = json::read_string(*(*entry_fields)[1]);
  if (!signature) return fail("`signature`: " + signature.error());
  offer.signature = std::move(*signature);
  return offer;
}

// The key is fixed at compile time. Any other target gets "unknown", and it finds an entry only if
// a manifest lists that key.
std::string current_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "unknown";
#endif
}

}  // namespace kestrivon::desktop
