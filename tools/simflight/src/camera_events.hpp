#pragma once
// The photos of a flight: the drone's camera-event file and the truth beside it.
#include <kestrivon/simflight/scenario.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrivon::simflight {

struct Photo {
  int week = 0;
  double tow = 0.0;  // GPS seconds of week, whole microseconds
  std::array<double, 3> antenna{};  // true antenna position, ECEF
  std::array<double, 3> camera{};   // true camera position, ECEF
  std::array<int, 3> offset_mm{};   // camera minus antenna: north, east, down (millimetres)
  std::array<double, 3> own_position{};  // the drone's own single-point position: lat, lon (degrees), height
  std::array<double, 3> own_sigma{};     // its standard deviations north, east, down (metres)
  int satellites = 0;
};

// The camera position the offset reaches from the antenna, in the local frame at the antenna.
std::array<double, 3> camera_from_antenna(const std::array<double, 3>& antenna, const std::array<int, 3>& offset_mm);

std::string photo_filename(std::size_t index);  // 1-based

std::expected<void, std::string> write_camera_events(const std::filesystem::path& file, const std::vector<Photo>& photos,
                                                     MrkLayout layout);
std::expected<void, std::string> write_truth(const std::filesystem::path& file, const std::vector<Photo>& photos);

}  // namespace kestrivon::simflight
