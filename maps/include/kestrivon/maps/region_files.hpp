#pragma once
// The files of one region in the maps folder, "{id}.part" and "{id}.pmtiles", and who may work on
// them: one download, or one import or removal, at a time.
#include <kestrivon/maps/maps.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivon::maps {

// An id reaches the file system as a file name: it must be one plain name component (not empty,
// not "." or "..", no "/" and no NUL). Gives the refusal text for any other id.
std::optional<std::string> unsafe_region_id_text(std::string_view id);

std::filesystem::path partial_path(const std::filesystem::path& maps_dir, std::string_view id);
std::filesystem::path installed_path(const std::filesystem::path& maps_dir, std::string_view id);

// Holds a region's files for one piece of work until it is destroyed. A download is listed in
// `downloads` with its cancel flag; an import or a removal in `installing`.
class RegionClaim {
 public:
  enum class Work { Download, FileChange };

  // Fails with the text that names the work already holding the id.
  static std::expected<RegionClaim, std::string> take(Maps& maps, std::string id, Work work);

  RegionClaim(RegionClaim&& other) noexcept;
  RegionClaim& operator=(RegionClaim&&) = delete;
  ~RegionClaim();

  const std::string& id() const { return id_; }
  // The download's cancel flag (Work::Download only).
  const CancelFlag& cancel_flag() const { return flag_; }

 private:
  RegionClaim(Maps* maps, std::string id, Work work, CancelFlag flag)
      : maps_(maps), id_(std::move(id)), work_(work), flag_(std::move(flag)) {}
  Maps* maps_;
  std::string id_;
  Work work_;
  CancelFlag flag_;
};

}  // namespace kestrivon::maps
