#pragma once
// Everything the desktop layer needs to start the program, compiled in: there is no settings file.
#include <kestrivon/config/assets.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrivon::config {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};

struct Settings {
  std::string product_name;
  SemanticVersion version;
  std::string version_text;
  std::string identifier;
};

struct PackageRecord {
  std::string name;
  std::string version;
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
};

struct WindowSettings {
  std::string label;
  std::string title;
  std::string page;  // path in the asset table
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool centred = false;
  bool visible = false;
  bool resizable = false, maximizable = false, minimizable = false, closable = false;
  bool focus = false, focusable = false;
  bool decorations = false, shadow = false;
  bool file_drop = false;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
};

constexpr int kIconSize = 16;
struct WindowIcon {
  int width = kIconSize, height = kIconSize;
  std::array<std::uint8_t, kIconSize * kIconSize * 4> rgba{};
};

// A framework or plugin command the front end may call, and where.
struct Permission {
  std::string command;     // e.g. "plugin:dialog|open"
  std::string window;      // window label pattern: always the literal "main"
  bool local_pages_only;   // only the program's own pages, never a remote origin
};

enum class InstallMode { Passive };

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string ca_file;     // certificates trusted for the update server; empty: the system's
  InstallMode install_mode = InstallMode::Passive;
};

struct AppConfig {
  Settings settings;
  PackageRecord package;
  WindowSettings window;
  WindowIcon icon;
  const AssetTable* assets = nullptr;
  std::vector<Permission> permissions;
  UpdaterSettings updater;
  std::string dev_server_url;
};

// A configuration that cannot be built; start-up turns it into exit code 101.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the configuration (throws ConfigError for an invalid version text or development address).
AppConfig build_app_context(const AssetTable& assets);

// Parsing used by build_app_context; exposed for tests.
SemanticVersion parse_semantic_version(const std::string& text);  // throws ConfigError
void check_dev_server_url(const std::string& url);                // throws ConfigError

// The framework commands granted to the front end (102 of them).
std::vector<Permission> granted_permissions();

}  // namespace kestrivon::config
