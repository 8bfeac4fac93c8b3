/*
 * Tests the config layer through its public functions: asset lookup and media types over a small
 * hand-made table, the embedded table's built page and its script hashes, the settings and window
 * that build_app_context derives from that table, the granted command permissions, and the version
 * and development-address checks that throw ConfigError.
 */
#include <kestrivon/config/app_context.hpp>

#include <gtest/gtest.h>

#include <set>

namespace kestrivon::config {
namespace {

TEST(AssetLookup, FollowsTheFourRulesInOrder) {
  // The lookup tests read only paths, so every entry points at the same one-byte array.
  const std::uint8_t none[] = {0};
  const Asset entries[] = {
      {"/index.html", none}, {"/about.html", none}, {"/docs/index.html", none}, {"/logo.svg", none},
  };
  const AssetTable table{entries, {}};
  struct Case {
    std::string_view requested, served;
  } cases[] = {
      {"/logo.svg", "/logo.svg"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/map/fonts/Noto Sans Regular/512-767.pbf", "/index.html"},
  };
  // Each case exercises one rule: the exact path, then the path plus ".html", then the path plus
  // "/index.html", and last the fallback "/index.html" for anything else, such as the font path.
  for (const auto& c : cases) EXPECT_EQ(find_asset(table, c.requested)->path, c.served) << c.requested;
  // With no entries even the fallback finds nothing, so lookup answers null.
  EXPECT_EQ(find_asset(AssetTable{}, "/"), nullptr);
}

TEST(AssetLookup, MediaTypeByExtension) {
  EXPECT_EQ(media_type_for("/index.html"), "text/html");
  EXPECT_EQ(media_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/map/fonts/Noto Sans Regular/0-255.pbf"), "application/x-protobuf");
  EXPECT_EQ(media_type_for("/map.dir/noextension"), "application/octet-stream");
}

TEST(EmbeddedAssets, ServeTheBuiltPageDecompressed) {
  const AssetTable& table = embedded_assets();
  const Asset* page = find_asset(table, "/");
  ASSERT_NE(page, nullptr);
  // The stored body has to pass through decompress before its text can be searched.
  auto html = decompress(*page);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(html->find("<title>Kestrivon PPK</title>"), std::string::npos);
  ASSERT_EQ(table.script_hash_sources.size(), 2u);
  for (std::string_view source : table.script_hash_sources) {
    // 53 characters: the 8 of "'sha256-", 44 Base64 characters of a 32-byte digest, and the
    // closing quote.
    EXPECT_EQ(source.size(), 53u);
    EXPECT_TRUE(source.starts_with("'sha256-") && source.ends_with("'"));
  }
}

TEST(AppContext, CarriesTheProductSettings) {
  const AppConfig config = build_app_context(embedded_assets());
  EXPECT_EQ(config.settings.product_name, "Kestrivon PPK");
  EXPECT_EQ(config.settings.version_text, "0.3.0");
  EXPECT_EQ(config.settings.identifier, "com.kestrivon.ppk");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.width, 1440);
  EXPECT_EQ(config.window.height, 900);
  EXPECT_EQ(config.window.min_width, 1024);
  EXPECT_EQ(config.window.min_height, 600);
  EXPECT_FALSE(config.window.visible);
  EXPECT_TRUE(config.window.centred);
  // RGBA takes four bytes per pixel, so 1024 bytes hold 256 pixels.
  EXPECT_EQ(config.icon.rgba.size(), 1024u);
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/api/updates/latest.json"));
  EXPECT_EQ(config.updater.public_key.size(), 152u);
}

TEST(AppContext, GrantsFrameworkCommandsToTheMainWindowsOwnPagesOnly) {
  const auto granted = granted_permissions();
  EXPECT_EQ(granted.size(), 102u);
  std::set<std::string> names;
  for (const auto& p : granted) {
    names.insert(p.command);
    EXPECT_EQ(p.window, "main");
    EXPECT_TRUE(p.local_pages_only);
  }
  // Equal sizes prove that no command is granted twice.
  EXPECT_EQ(names.size(), granted.size());
  for (const char* allowed : {"plugin:dialog|open", "plugin:dialog|save", "plugin:process|exit", "plugin:window|title"}) {
    EXPECT_TRUE(names.contains(allowed)) << allowed;
  }
  for (const char* refused : {"plugin:window|set_title", "plugin:window|minimize", "plugin:window|set_size"}) {
    EXPECT_FALSE(names.contains(refused)) << refused;
  }
}

TEST(AppContext, RejectsInvalidVersionAndDevelopmentAddress) {
  EXPECT_EQ(parse_semantic_version("0.3.0").minor, 3u);
  EXPECT_EQ(parse_semantic_version("1.2.3-beta.1+build.5").pre_release, "beta.1");
  // Each bad text breaks one rule: too few or too many parts, a prefix, a leading zero, an empty
  // text, or a non-numeric part.
  for (const char* bad : {"0.3", "0.3.0.1", "v0.3.0", "01.2.3", "", "0.3.x"}) {
    EXPECT_THROW(parse_semantic_version(bad), ConfigError) << bad;
  }
  EXPECT_NO_THROW(check_dev_server_url("http://localhost:5173/"));
  // A text that does not parse as an address is refused.
  EXPECT_THROW(check_dev_server_url("localhost 5173"), ConfigError);
}

}  // namespace
}  // namespace kestrivon::config
