// kestrivon-catalog-build REGIONS RELEASE OUT_JSON OUT_CPP
//
// REGIONS: the region table (id, Russian name, federal district, bounds, in catalogue order) and the
// "source" of its bounds. RELEASE: one map release's manifest: build date, data source, attribution,
// maximum zoom, and per archive file its size and SHA-256 digest (0 and "" while unpublished).
// Writes the catalogue as JSON indented by one space, and a C++ source that embeds those bytes.
#include <kestrivon/json/read.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace json = kestrivon::json;

struct Failure {
  std::string text;
};

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{std::string("cannot read ") + path};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json::Value parse_file(const char* path) {
  auto value = json::parse(read_file(path));
  if (!value) throw Failure{std::string(path) + ": " + value.error()};
  return std::move(*value);
}

template <class T>
T check(json::Read<T> read, const std::string& where) {
  if (!read) throw Failure{where + ": " + read.error()};
  return std::move(*read);
}

std::vector<const json::Value*> fields(const json::Value& value, std::string_view name,
                                       std::span<const std::string_view> names, const std::string& where) {
  return check(json::read_record(value, name, names, names), where);
}

const json::Array& array_of(const json::Value& value, const std::string& where) {
  const json::Array* array = value.as_array();
  if (array == nullptr) throw Failure{where + ": expected an array"};
  return *array;
}

bool is_digest(const std::string& text) {
  if (text.empty()) return true;  // not published yet
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

nlohmann::ordered_json build(const json::Value& regions_doc, const json::Value& release_doc) {
  static constexpr std::string_view table_fields[] = {"source", "regions"};
  static constexpr std::string_view region_fields[] = {"id", "name", "district", "bounds"};
  static constexpr std::string_view release_fields[] = {"built", "source", "attribution", "maxzoom", "files"};
  static constexpr std::string_view file_fields[] = {"file", "size", "sha256"};

  const auto table = fields(regions_doc, "RegionTable", table_fields, "regions");
  const auto release = fields(release_doc, "Release", release_fields, "release");
  const auto& regions = array_of(*table[1], "regions");
  const auto& files = array_of(*release[4], "release files");
  if (regions.size() != files.size()) throw Failure{"the release lists another number of files than regions"};
  const std::uint64_t max_zoom = check(json::read_u64(*release[3]), "maxzoom");

  nlohmann::ordered_json catalog;
  catalog["version"] = 1;
  catalog["built"] = check(json::read_string(*release[0]), "built");
  catalog["source"] = "Map data: " + check(json::read_string(*release[1]), "release source") +
                      ". Region bounds: " + check(json::read_string(*table[0]), "regions source");
  catalog["attribution"] = check(json::read_string(*release[2]), "attribution");
  catalog["regions"] = nlohmann::ordered_json::array();

  std::set<std::string> ids;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::string where = "region " + std::to_string(i + 1);
    const auto region = fields(regions[i], "Region", region_fields, where);
    const auto file = fields(files[i], "ReleaseFile", file_fields, where + " file");
    const std::string id = check(json::read_string(*region[0]), where + " id");
    if (!ids.insert(id).second) throw Failure{where + ": id " + id + " given twice"};
    const std::string file_name = check(json::read_string(*file[0]), where + " file");
    if (file_name != id + ".pmtiles") throw Failure{where + ": file " + file_name + " does not belong to " + id};
    const std::string digest = check(json::read_string(*file[2]), where + " sha256");
    if (!is_digest(digest)) throw Failure{where + ": sha256 is no lowercase SHA-256 digest text"};
    const auto& bounds = array_of(*region[3], where + " bounds");
    if (bounds.size() != 4) throw Failure{where + ": bounds need four numbers"};
    nlohmann::ordered_json box = nlohmann::ordered_json::array();
    for (const auto& v : bounds) box.push_back(check(json::read_f64(v), where + " bounds"));
    if (!(box[0] < box[2] && box[1] < box[3])) throw Failure{where + ": bounds are not west, south, east, north"};

    nlohmann::ordered_json out;
    out["id"] = id;
    out["name"] = check(json::read_string(*region[1]), where + " name");
    out["district"] = check(json::read_string(*region[2]), where + " district");
    out["file"] = file_name;
    out["size"] = check(json::read_u64(*file[1]), where + " size");
    out["sha256"] = digest;
    out["bounds"] = std::move(box);
    out["maxzoom"] = max_zoom;
    catalog["regions"].push_back(std::move(out));
  }
  return catalog;
}

void write_file(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure{std::string("cannot write ") + path};
}

std::string embed(const std::string& text) {
  std::string out =
      "// Generated by kestrivon-catalog-build from tools/catalog; do not edit.\n"
      "#include <kestrivon/maps/catalog.hpp>\n\n"
      "namespace kestrivon::maps {\n\nnamespace {\nconstexpr unsigned char builtin_catalog[] = {";
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) out += "\n ";
    std::snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned char>(text[i]));
    out += hex;
  }
  out += "\n};\n}  // namespace\n\nstd::string_view builtin_catalog_text() { return {reinterpret_cast<const char*>(builtin_catalog), " +
         std::to_string(text.size()) + "}; }\n\n}  // namespace kestrivon::maps\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kestrivon-catalog-build REGIONS RELEASE OUT_JSON OUT_CPP\n";
    return 2;
  }
  try {
    const std::string text = build(parse_file(argv[1]), parse_file(argv[2])).dump(1) + "\n";
    write_file(argv[3], text);
    write_file(argv[4], embed(text));
  } catch (const Failure& failure) {
    std::cerr << "kestrivon-catalog-build: " << failure.text << "\n";
    return 1;
  }
  return 0;
}
