/*
 * Assembles the start-up configuration from build-time macros and constants. build_app_context
 * parses the version text and checks the development address before anything else, so either one
 * can throw ConfigError first; it then sets up the main window, draws the icon, attaches the
 * permission list and fills in the updater settings. The asset table is held only by pointer, so
 * it must outlive the returned configuration. A build that omits any of the three required
 * settings stops compiling, while the CA file and the development address fall back to defaults.
 */
#include <kestrivon/config/app_context.hpp>

#include <charconv>
#include <regex>

namespace kestrivon::config {

namespace {

// Build settings (CMake): the product version and the updater's server and public key.
#ifndef KESTRIVON_VERSION_TEXT
#error "KESTRIVON_VERSION_TEXT must be defined by the build"
#endif
#ifndef KESTRIVON_UPDATE_SERVER
#error "KESTRIVON_UPDATE_SERVER must be defined by the build"
#endif
#ifndef KESTRIVON_UPDATE_PUBLIC_KEY
#error "KESTRIVON_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef KESTRIVON_UPDATE_CA_FILE
#define KESTRIVON_UPDATE_CA_FILE ""
#endif
#ifndef KESTRIVON_DEV_SERVER_URL
#define KESTRIVON_DEV_SERVER_URL "http://localhost:5173/"
#endif

// Converts one numeric field of the version. from_chars must consume the whole field, so a value
// too large for 64 bits fails. A leading zero is rejected unless the field is just "0": "1.02.3"
// throws, while "1.0.3" passes.
std::uint64_t number_part(const std::string& text, const std::string& whole) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0')) {
    throw ConfigError("invalid version text \"" + whole + "\"");
  }
  return value;
}

// The 16×16 window icon: the logo's teal disc with a white cross-hair, drawn at build time.
WindowIcon draw_icon() {
  WindowIcon icon;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Centring at 7.5 places the centre between pixels 7 and 8, so the disc and the
      // two-pixel-wide bars on rows and columns 7 and 8 come out symmetric. r is a squared
      // distance, so it is compared with squared radii.
      const double dx = x - 7.5, dy = y - 7.5;
      const double r = dx * dx + dy * dy;
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (r > 7.9 * 7.9) continue;  // transparent outside the disc
      // The cross stops short of both the centre and the rim. At x = 7, y = 0, r is 56.5: inside
      // the disc, but past 5.5² = 30.25, so that pixel keeps the disc colour.
      const bool cross = (x == 7 || x == 8 || y == 7 || y == 8) && r > 1.5 * 1.5 && r < 5.5 * 5.5;
      px[0] = cross ? 255 : 14;
      px[1] = cross ? 255 : 116;
      px[2] = cross ? 255 : 144;
      px[3] = 255;
    }
  }
  return icon;
}

}  // namespace

SemanticVersion parse_semantic_version(const std::string& text) {
  // "1.2.3-beta+5" yields 1, 2, 3, "beta" and "5". When the pre-release or build part is absent,
  // the corresponding string comes back empty.
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) throw ConfigError("invalid version text \"" + text + "\"");
  return {number_part(match[1], text), number_part(match[2], text), number_part(match[3], text), match[4], match[5]};
}

void check_dev_server_url(const std::string& url) {
  static const std::regex pattern(R"(^https?://[A-Za-z0-9.-]+(:\d{1,5})?(/[^\s]*)?$)");
  if (!std::regex_match(url, pattern)) throw ConfigError("invalid development server address \"" + url + "\"");
}

AppConfig build_app_context(const AssetTable& assets) {
  AppConfig config;
  config.settings.product_name = "Kestrivon PPK";
  config.settings.version_text = KESTRIVON_VERSION_TEXT;
  config.settings.version = parse_semantic_version(config.settings.version_text);
  config.settings.identifier = "com.kestrivon.ppk";
  config.dev_server_url = KESTRIVON_DEV_SERVER_URL;
  check_dev_server_url(config.dev_server_url);

  config.package = {"Kestrivon PPK", config.settings.version_text, "kestrivon-ppk", {}, ""};

  WindowSettings& w = config.window;
  w.label = "main";
  w.title = "Kestrivon PPK";
  w.page = "/index.html";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 600;
  w.centred = true;
  w.visible = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.focusable = true;
  w.decorations = w.shadow = true;
  w.file_drop = true;

  config.icon = draw_icon();
  config.assets = &assets;
  config.permissions = granted_permissions();
  config.updater.endpoints = {std::string(KESTRIVON_UPDATE_SERVER) + "/api/updates/latest.json"};
  config.updater.public_key = KESTRIVON_UPDATE_PUBLIC_KEY;
  config.updater.ca_file = KESTRIVON_UPDATE_CA_FILE;
  config.updater.install_mode = InstallMode::Passive;
  return config;
}

}  // namespace kestrivon::config
