// The open dialogs' filters as GTK applies them: the page's extension lists turned into GTK filters
// and matched against file names by GTK itself.
#include <kestrivon/desktop/file_filter.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace kestrivon::desktop {
namespace {

std::vector<std::string> page_extensions(const char* list) {
  std::ifstream file(KESTRIVON_DIALOG_EXTENSIONS);
  const nlohmann::json lists = nlohmann::json::parse(file);
  return lists.at(list).get<std::vector<std::string>>();
}

class Filter {
 public:
  Filter(const std::string& name, const std::vector<std::string>& extensions)
      : filter_(GTK_FILE_FILTER(g_object_ref_sink(make_file_filter(name, extensions)))) {}
  ~Filter() { g_object_unref(filter_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool shows(const std::string& name) const {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name.c_str();
    return gtk_file_filter_filter(filter_, &info);
  }
  std::string name() const { return gtk_file_filter_get_name(filter_); }

 private:
  GtkFileFilter* filter_;
};

// File name → shown by the observation, navigation and camera-event filters.
struct Expected {
  bool observation, navigation, camera_events;
};
const std::map<std::string, Expected> kNames = {
    {"a.26o", {true, false, false}},     {"A.26O", {true, false, false}},     {"b.25n", {false, true, false}},
    {"c.rnx", {true, true, false}},      {"d.obs", {true, false, false}},     {"e.txt", {false, false, false}},
    {"f.99O", {true, false, false}},     {"g.26N", {false, true, false}},     {"h.26p", {false, true, false}},
    {"i.26G", {false, true, false}},     {"j.23o", {true, false, false}},     {"k.o", {true, false, false}},
    {"BASE.NAV", {false, true, false}},  {"Timestamp.MRK", {false, false, true}}, {"t.mRk", {false, false, true}},
    {"l.2o", {false, false, false}},     {"m.226o", {false, false, false}},   {"n.ab0", {false, false, false}},
    {"o.2ao", {false, false, false}},    {"p.26o.txt", {false, false, false}}, {"26o", {false, false, false}},
    // RINEX 2 navigation files of every constellation: GPS n, GLONASS g, SBAS h, Galileo l, BeiDou f,
    // QZSS q; any year, any case.
    {"brdc.25l", {false, true, false}},  {"brdc.25f", {false, true, false}},  {"brdc.24h", {false, true, false}},
    {"brdc.25q", {false, true, false}},  {"BRDC.99L", {false, true, false}},  {"brdc.00F", {false, true, false}},
    {"brdc.25x", {false, false, false}}, {"brdc.5l", {false, false, false}},
    // The gzip form of every accepted name, which the run unpacks.
    {"rover.obs.gz", {true, false, false}},   {"ROVER.OBS.GZ", {true, false, false}},
    {"a.26o.gz", {true, false, false}},       {"k.o.gz", {true, false, false}},
    {"c.rnx.gz", {true, true, false}},        {"BRDC00IGS_R_20250150000_01D_MN.rnx.gz", {true, true, false}},
    {"brdc0150.25n.gz", {false, true, false}}, {"brdc0150.25G.gz", {false, true, false}},
    {"brdc.25l.gz", {false, true, false}},    {"base.nav.gz", {false, true, false}},
    {"h.26p.gz", {false, true, false}},       {"x.n.gz", {false, true, false}},
    // The compressions the run refuses are listed too, so that their choice is answered with the text
    // that says what to do: Hatanaka (observations only), compress, ZIP and TAR.
    {"base.crx", {true, false, false}},       {"BASE.CRX.GZ", {true, false, false}},
    {"base.12d", {true, false, false}},       {"base.12D.gz", {true, false, false}},
    {"base.12o.Z", {true, true, false}},      {"brdc0150.25n.Z", {true, true, false}},
    {"flight.zip", {true, true, false}},      {"flight.tar", {true, true, false}},
    {"flight.tar.gz", {true, true, false}},
    // Still not: a gzip of anything else, a name that only looks alike.
    {"e.txt.gz", {false, false, false}},      {"t.mrk.gz", {false, false, false}},
    {"gz", {false, false, false}},            {"a.26o.gzip", {false, false, false}},
};

TEST(FileFilter, PageListsShowRinexNamesOfEveryYearInAnyCase) {
  const Filter observation("Observation ровера", page_extensions("observation"));
  const Filter navigation("Navigation", page_extensions("navigation"));
  const Filter camera_events("DJI MRK файл", page_extensions("cameraEvents"));
  EXPECT_EQ(observation.name(), "Observation ровера");
  for (const auto& [name, expected] : kNames) {
    EXPECT_EQ(observation.shows(name), expected.observation) << name;
    EXPECT_EQ(navigation.shows(name), expected.navigation) << name;
    EXPECT_EQ(camera_events.shows(name), expected.camera_events) << name;
  }
}

TEST(FileFilter, PatternsIgnoreLetterCaseAndKeepDigitClasses) {
  EXPECT_EQ(case_insensitive_pattern("obs"), "*.[oO][bB][sS]");
  EXPECT_EQ(case_insensitive_pattern("[0-9][0-9]o"), "*.[0-9][0-9][oO]");
  EXPECT_EQ(case_insensitive_pattern("*"), "*");
  const Filter everything("Все файлы", {"*"});
  EXPECT_TRUE(everything.shows("anything.bin"));
  EXPECT_TRUE(everything.shows("README"));
}

}  // namespace
}  // namespace kestrivon::desktop
