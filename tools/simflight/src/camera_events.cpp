/*
 * Writes a flight's photos to two text files: the drone's camera-event file, either tab-separated
 * with millimetre offsets or in whitespace columns under a header line, and a CSV of true antenna
 * and camera positions. Both number photos from 1 and name them through photo_filename, so rows of
 * the two files line up. Files are held by a unique_ptr that closes them on early return, and
 * finish reports both stream errors and a failed close.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "camera_events.hpp"

#include <rtklib.h>

namespace kestrivon::simflight {
namespace {

struct FileCloser {
  void operator()(FILE* fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::expected<File, std::string> create(const std::filesystem::path& path) {
  File fp(std::fopen(path.c_str(), "wb"));
  if (!fp) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  return fp;
}

std::expected<void, std::string> finish(File fp, const std::filesystem::path& path) {
  // The error flag is read before closing, since the FILE is gone afterwards; release hands the
  // pointer to fclose so the deleter does not close it again.
  const bool failed = std::ferror(fp.get()) != 0;
  if (std::fclose(fp.release()) != 0 || failed) return std::unexpected("cannot write " + path.string());
  return {};
}

std::array<double, 3> geodetic_degrees(const std::array<double, 3>& ecef) {
  double pos[3];
  ecef2pos(ecef.data(), pos);
  // ecef2pos gives latitude and longitude in radians and height in metres; only the angles become
  // degrees.
  return {pos[0] * R2D, pos[1] * R2D, pos[2]};
}

}  // namespace

std::array<double, 3> camera_from_antenna(const std::array<double, 3>& antenna, const std::array<int, 3>& offset_mm) {
  double pos[3];
  ecef2pos(antenna.data(), pos);
  // Offsets are north, east and down in millimetres, turned into metres.
  const double n = offset_mm[0] / 1000.0, e = offset_mm[1] / 1000.0, v = offset_mm[2] / 1000.0;
  const double sp = std::sin(pos[0]), cp = std::cos(pos[0]), sl = std::sin(pos[1]), cl = std::cos(pos[1]);
  // Each component adds the offset along the local unit vectors at the antenna, with down counted
  // against up: east is (-sin lon, cos lon, 0), north (-sin lat cos lon, -sin lat sin lon, cos
  // lat), up (cos lat cos lon, cos lat sin lon, sin lat).
  return {antenna[0] - sl * e - sp * cl * n - cp * cl * v, antenna[1] + cl * e - sp * sl * n - cp * sl * v,
          antenna[2] + cp * n - sp * v};
}

std::string photo_filename(std::size_t index) {
  char name[32];
  // At least four digits, e.g. DJI_0007.JPG for 7; indexes above 9999 grow wider.
  std::snprintf(name, sizeof name, "DJI_%04zu.JPG", index);
  return name;
}

std::expected<void, std::string> write_camera_events(const std::filesystem::path& file, const std::vector<Photo>& photos,
                                                     MrkLayout layout) {
  auto fp = create(file);
  if (!fp) return std::unexpected(fp.error());
  if (layout == MrkLayout::Columns) {
    std::fprintf(fp->get(), "Index Week TOW Latitude Longitude EllHeight ECEF_X ECEF_Y ECEF_Z SdN SdE SdD Filename NSat\n");
  }
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const Photo& p = photos[i];
    if (layout == MrkLayout::DjiTab) {
      // As the drone writes it: offsets in millimetres padded to six characters, quality 16
      // (its own single-point solution).
      std::fprintf(fp->get(), "%zu\t%.6f\t[%d]\t%6d,N\t%6d,E\t%6d,V\t%.8f,Lat\t%.8f,Lon\t%.3f,Ellh\t%.6f, %.6f, %.6f\t16,Q\n",
                   i + 1, p.tow, p.week, p.offset_mm[0], p.offset_mm[1], p.offset_mm[2], p.own_position[0],
                   p.own_position[1], p.own_position[2], p.own_sigma[0], p.own_sigma[1], p.own_sigma[2]);
    } else {
      // The column layout also lists the drone's position in ECEF, so its degrees go back to
      // radians for pos2ecef.
      const double pos[3] = {p.own_position[0] * D2R, p.own_position[1] * D2R, p.own_position[2]};
      double xyz[3];
      pos2ecef(pos, xyz);
      std::fprintf(fp->get(), "%zu %d %.6f %.9f %.9f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %s %d\n", i + 1, p.week, p.tow,
                   p.own_position[0], p.own_position[1], p.own_position[2], xyz[0], xyz[1], xyz[2], p.own_sigma[0],
                   p.own_sigma[1], p.own_sigma[2], photo_filename(i + 1).c_str(), p.satellites);
    }
  }
  return finish(std::move(*fp), file);
}

std::expected<void, std::string> write_truth(const std::filesystem::path& file, const std::vector<Photo>& photos) {
  auto fp = create(file);
  if (!fp) return std::unexpected(fp.error());
  std::fprintf(fp->get(),
               "index,filename,gps_week,gps_tow,antenna_latitude,antenna_longitude,antenna_height,"
               "camera_latitude,camera_longitude,camera_height\n");
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const Photo& p = photos[i];
    // Both true positions are written in degrees with eleven decimals, heights to a hundredth of a
    // millimetre.
    const auto antenna = geodetic_degrees(p.antenna);
    const auto camera = geodetic_degrees(p.camera);
    std::fprintf(fp->get(), "%zu,%s,%d,%.6f,%.11f,%.11f,%.5f,%.11f,%.11f,%.5f\n", i + 1, photo_filename(i + 1).c_str(),
                 p.week, p.tow, antenna[0], antenna[1], antenna[2], camera[0], camera[1], camera[2]);
  }
  return finish(std::move(*fp), file);
}

}  // namespace kestrivon::simflight
