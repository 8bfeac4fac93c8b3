/*
 * Simulates one drone flight into a folder. It parses the scenario's date and start, plans the
 * path, moves sample ephemerides onto the flight's day and writes the navigation file. It then
 * runs a rover and a base receiver over the path and writes their observation files, and finally
 * plans the camera photos and writes their events and truth. Rover epochs drive one loop, and base
 * epochs are written from inside it as the rover's elapsed time reaches them. The base shares the
 * rover's Sky unless it sits on another day, and each random part draws from its own stream of the
 * one seed, so how many draws one part makes leaves the others unchanged.
 */
#include <kestrivon/simflight/flight.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

#include "camera_events.hpp"
#include "ephemerides.hpp"
#include "flight_path.hpp"
#include "observation_file.hpp"
#include "random.hpp"
#include "receiver.hpp"
#include "sky.hpp"

#include <rtklib.h>

namespace kestrivon::simflight {
namespace {

namespace fs = std::filesystem;

// Seconds in a day; the base, its ephemerides and the navigation file are shifted by whole days of
// it.
constexpr double kDay = 86400.0;
// Separate random streams of one seed.
enum Stream : std::uint64_t { RoverStream = 1, BaseStream = 2, PhotoTimes = 3, OwnPosition = 4, LostEpochs = 5 };

// The drone's own position wanders like a single-point solution: correlated for about a minute.
constexpr double kOwnSigmaHorizontal = 0.8, kOwnSigmaVertical = 1.6, kOwnCorrelation = 60.0;

// Both strings are parsed with sscanf, where the trailing %c only fills when text follows the last
// number and makes the count 4, so "2012-10-31x" or "10:00:00Z" is rejected; the year must be 1990
// or later.
std::expected<gtime_t, std::string> flight_start(const Scenario& sc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  if (std::sscanf(sc.date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3 || y < 1990 || mo < 1 || mo > 12 || d < 1 ||
      d > 31) {
    return std::unexpected("date: expected YYYY-MM-DD, got \"" + sc.date + "\"");
  }
  if (std::sscanf(sc.start.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &tail) != 3 || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0) {
    return std::unexpected("start: expected HH:MM:SS, got \"" + sc.start + "\"");
  }
  const double ep[6] = {double(y), double(mo), double(d), double(h), double(mi), double(s)};
  return epoch2time(ep);
}

// Truncates to the day's 00:00 by dropping the remainder of the whole seconds and the fraction; a
// start from 1990 on keeps time positive, so % rounds downward.
gtime_t day_of(gtime_t t) {
  gtime_t day = t;
  day.time -= day.time % 86400;
  day.sec = 0.0;
  return day;
}

// Where the sample day's 00:00 is moved to for a flight that starts at `start`: the start's day, and
// for a start after the sample's last GPS ephemerides (10:00) that many more whole two-hour steps
// earlier, so that the sample's morning orbits cover a flight at any hour, across midnight and the GPS
// week's start included. GPS ephemerides are issued on the even hours, GLONASS on the quarter hours:
// both stay on their grid.
gtime_t ephemerides_origin(gtime_t start) {
  // Example: a 13:30 start is 48600 s into the day, so late is 12600 s, rounded up to two steps,
  // and the origin becomes 04:00, moving the sample's 10:00 ephemerides to 14:00; any start up to
  // 10:00:00 leaves the origin at the day's 00:00.
  constexpr long long kLastSampleHour = 10, kStep = 2 * 3600;
  const gtime_t day = day_of(start);
  const long long late = static_cast<long long>(start.time - day.time) - kLastSampleHour * 3600;
  gtime_t origin = day;
  if (late > 0) origin.time += (late + kStep - 1) / kStep * kStep;
  return origin;
}

// Splits milliseconds into whole seconds and a fraction: 2500 ms adds 2 to time and 0.5 to sec.
gtime_t after(gtime_t t, long long milliseconds) {
  t.time += milliseconds / 1000;
  t.sec += (milliseconds % 1000) / 1000.0;
  return t;
}

// The rover's epochs in milliseconds after its first one: every step of the rate in force, up to the
// duration.
std::vector<long long> rover_epoch_times(const Scenario& sc) {
  const long long end_ms = std::llround(sc.duration * 1000.0);
  std::vector<long long> times;
  long long from_ms = 0;
  double rate = sc.rate;
  // One pass per span of constant rate: from the start to the first change, between changes in
  // list order, and from the last change to the duration.
  for (std::size_t i = 0; i <= sc.rate_changes.size(); ++i) {
    const long long until_ms = i < sc.rate_changes.size() ? std::llround(sc.rate_changes[i].time * 1000.0) : end_ms;
    const long long step_ms = std::llround(1000.0 / rate);
    // Each span starts at the first multiple of its step at or after the span's start, so epochs
    // stay on the new rate's grid: 1 Hz switching to 5 Hz at 10.5 s gives 0, 1000, ..., 10000 ms,
    // then 10600, 10800 and so on, with the end itself excluded.
    for (long long t = (from_ms + step_ms - 1) / step_ms * step_ms; t < until_ms; t += step_ms) times.push_back(t);
    if (i < sc.rate_changes.size()) {
      from_ms = until_ms;
      rate = sc.rate_changes[i].rate;
    }
  }
  return times;
}

// The ephemerides the receivers see on `day`: written as a navigation file and read back, so that
// the observations agree with the numbers a navigation file can hold.
std::expected<std::unique_ptr<Navigation>, std::string> receiver_ephemerides(const Navigation& sample, gtime_t day,
                                                                             const std::string& systems,
                                                                             const fs::path& folder) {
  // The scratch file lives in the output folder, so that folder must exist first; the inner block
  // closes the stream so the text is flushed before it is read back.
  const fs::path scratch = folder / "simflight-ephemerides.tmp";
  {
    std::ofstream out(scratch, std::ios::binary);
    out << navigation_file_text(sample, day, systems);
    if (!out) return std::unexpected("cannot write " + scratch.string());
  }
  auto nav = read_navigation_file(scratch);
  std::error_code ignored;
  // A removal error goes to `ignored`, so a left-over scratch file does not fail the run.
  fs::remove(scratch, ignored);
  return nav;
}

Ecef add(const Ecef& a, const double* b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The origin is held both as latitude and longitude in radians with height, for enu2ecef, and as
// its ECEF point.
struct Frame {  // the local frame at the take-off point
  double origin_geodetic[3];
  Ecef origin;
  // Rotates a local offset into ECEF and adds the origin.
  Ecef to_ecef(const Enu& enu) const {
    double d[3];
    enu2ecef(origin_geodetic, enu.data(), d);
    return add(origin, d);
  }
  // Rotates only, for velocities and axes, which must not be moved by the origin.
  Ecef direction(const Enu& enu) const {
    double d[3];
    enu2ecef(origin_geodetic, enu.data(), d);
    return {d[0], d[1], d[2]};
  }
};

struct Base {
  Ecef marker;
  Ecef antenna;
};

Base place_base(const Scenario& sc, const Frame& frame) {
  const double az = sc.baseline_azimuth * D2R;
  // The baseline's end lies on the take-off point's tangent plane, east b·sin(az) and north
  // b·cos(az): 1000 m at 90° is 1000 m east.
  const Ecef flat = frame.to_ecef({sc.baseline * std::sin(az), sc.baseline * std::cos(az), 0.0});
  double pos[3];
  ecef2pos(flat.data(), pos);
  pos[2] = sc.ground_height;  // on the ground, not on the tangent plane
  Base base;
  pos2ecef(pos, base.marker.data());
  // The antenna delta is given as up, east, north, in the order of RINEX's ANTENNA: DELTA H/E/N,
  // and is reordered to east, north, up for enu2ecef at the marker.
  const double delta_enu[3] = {sc.base_antenna[1], sc.base_antenna[2], sc.base_antenna[0]};
  double d[3];
  enu2ecef(pos, delta_enu, d);
  base.antenna = add(base.marker, d);
  return base;
}

std::vector<Photo> plan_photos(const Scenario& sc, const FlightPath& path, gtime_t start) {
  RandomStream times(sc.seed, PhotoTimes);
  std::vector<Photo> photos;
  // Photos run along each survey line from 1 to 1.2 s after its start until 1 s before its end,
  // spaced by the interval with up to 0.02 s of jitter each; a line from 100 to 160 s at 2 s gives
  // photos from about 101.1 s to at most 159 s.
  for (const auto& [t0, t1] : path.survey_lines()) {
    for (double t = t0 + 1.0 + times.uniform(0.0, 0.2); t <= t1 - 1.0;
         t += sc.photo_interval + times.uniform(-0.02, 0.02)) {
      // Whole microseconds after the start; the week and its seconds of the photo's own moment.
      Photo photo;
      // The offset is rounded to whole microseconds before adding and the time of week again after
      // converting, so tow keeps microsecond steps.
      photo.tow = std::round(time2gpst(timeadd(start, std::round(t * 1e6) / 1e6), &photo.week) * 1e6) / 1e6;
      photos.push_back(photo);
    }
  }
  return photos;
}

// Fills the truth and the drone's own values of every photo.
// `satellites_per_epoch`: the rover's satellites at each of its epochs `epoch_ms` (written or not).
void complete_photos(std::vector<Photo>& photos, const Scenario& sc, const FlightPath& path, const Frame& frame,
                     gtime_t start, const std::vector<long long>& epoch_ms, const std::vector<int>& satellites_per_epoch) {
  // The photos arrive in flight order, survey line by line, which the correlated wander below
  // relies on.
  RandomStream own(sc.seed, OwnPosition);
  int week = 0;
  const double start_tow = time2gpst(start, &week);
  std::array<double, 3> wander{};
  double previous = 0.0;
  for (Photo& photo : photos) {
    // The flight time is recovered from week and tow, also across a week's start: a start tow of
    // 604790 and a photo in the next week at tow 5 give 15 s.
    const double t = (photo.week - week) * 604800.0 + photo.tow - start_tow;
    const FlightState state = path.at(t);
    photo.antenna = frame.to_ecef(state.position);
    const double f = sc.camera_offset[0], r = sc.camera_offset[1];
    // The camera offset, forward and right in the drone's frame, is turned by the heading into
    // north and east: at a heading of 90° a 0.1 m forward offset becomes 0.1 m east, stored as 100
    // mm.
    const double north = f * std::cos(state.heading) - r * std::sin(state.heading);
    const double east = f * std::sin(state.heading) + r * std::cos(state.heading);
    photo.offset_mm = {static_cast<int>(std::lround(north * 1000.0)), static_cast<int>(std::lround(east * 1000.0)),
                       static_cast<int>(std::lround(sc.camera_offset[2] * 1000.0))};
    photo.camera = camera_from_antenna(photo.antenna, photo.offset_mm);

    // The wander is a first-order Gauss-Markov process: the old value decays by exp(-dt/60) and
    // new noise scaled by sqrt(1 - keep²) keeps its spread at sigma; photos 2 s apart keep about
    // 0.967 of it, and the first photo decays from zero over its whole time since the start.
    const double keep = std::exp(-(t - previous) / kOwnCorrelation);
    previous = t;
    const std::array<double, 3> sigma{kOwnSigmaHorizontal, kOwnSigmaHorizontal, kOwnSigmaVertical};
    for (int i = 0; i < 3; ++i) wander[i] = keep * wander[i] + sigma[i] * std::sqrt(1.0 - keep * keep) * own.normal();
    double pos[3];
    ecef2pos(photo.antenna.data(), pos);
    double shifted[3];
    // The wander is kept as north, east, down and reordered to east, north, up.
    const double wander_enu[3] = {wander[1], wander[0], -wander[2]};
    double d[3];
    enu2ecef(pos, wander_enu, d);
    const Ecef own_ecef = add(photo.antenna, d);
    ecef2pos(own_ecef.data(), shifted);
    // Latitude and longitude in degrees, height in metres.
    photo.own_position = {shifted[0] * R2D, shifted[1] * R2D, shifted[2]};
    // The reported sigmas are the true ones scaled by a random 0.9 to 1.3.
    photo.own_sigma = {sigma[0] * own.uniform(0.9, 1.3), sigma[1] * own.uniform(0.9, 1.3), sigma[2] * own.uniform(0.9, 1.3)};
    // The last epoch at or before the photo.
    const auto next = std::upper_bound(epoch_ms.begin(), epoch_ms.end(), std::llround(std::floor(t * 1000.0)));
    // Epochs at 0, 1000 and 2000 ms and a photo at 1.5 s: upper_bound finds 2000, so the 1000 ms
    // epoch's count is taken; a photo before the first epoch gets 0.
    photo.satellites = next == epoch_ms.begin() ? 0 : satellites_per_epoch[static_cast<std::size_t>(next - epoch_ms.begin() - 1)];
  }
}

std::expected<void, std::string> write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closing before the check makes a failed flush show in the stream state.
  out.close();
  if (!out) return std::unexpected("cannot write " + file.string());
  return {};
}

}  // namespace

// The steps run in this order because later ones need earlier results: the folder must exist
// before the scratch ephemerides are written there, and the headers need the receivers'
// ephemerides. Any failure returns its message at once.
std::expected<FlightSummary, std::string> write_flight(const Scenario& sc, const fs::path& folder, const fs::path& samples) {
  auto start = flight_start(sc);
  if (!start) return std::unexpected(start.error());
  auto path = FlightPath::plan(sc);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());

  auto sample = read_sample_ephemerides(samples);
  if (!sample) return std::unexpected(sample.error());
  const gtime_t origin = ephemerides_origin(*start);
  // The base observes base_day_offset days from the rover, with its ephemerides moved by the same
  // amount below.
  const gtime_t base_start = timeadd(*start, sc.base_day_offset * kDay);
  auto rover_nav = receiver_ephemerides(**sample, origin, sc.systems, folder);
  if (!rover_nav) return std::unexpected(rover_nav.error());
  auto base_nav = receiver_ephemerides(**sample, timeadd(origin, sc.base_day_offset * kDay), sc.systems, folder);
  if (!base_nav) return std::unexpected(base_nav.error());
  // An empty nav_systems makes the navigation file carry the observed systems.
  const std::string nav_systems = sc.nav_systems.empty() ? sc.systems : sc.nav_systems;
  // The navigation file has its own day offset, apart from the ephemerides the receivers used.
  if (auto written = write_text(folder / "nav.rnx",
                                navigation_file_text(**sample, timeadd(origin, sc.nav_day_offset * kDay), nav_systems));
      !written) {
    return std::unexpected(written.error());
  }

  Frame frame;
  frame.origin_geodetic[0] = sc.latitude * D2R;
  frame.origin_geodetic[1] = sc.longitude * D2R;
  frame.origin_geodetic[2] = sc.ground_height;
  pos2ecef(frame.origin_geodetic, frame.origin.data());
  const Base base = place_base(sc, frame);
  const Atmosphere atmosphere{sc.humidity};
  const Noise noise{sc.code_noise, sc.phase_noise};
  FlightSummary summary;

  // The two receivers run side by side, epoch by epoch, so that the base reuses the satellite
  // states the rover has just asked for.
  Sky sky(**rover_nav, sc.systems);
  std::optional<Sky> base_sky;
  // The base gets its own Sky only when it sits on another day; otherwise it uses the rover's.
  if (sc.base_day_offset != 0) base_sky.emplace(**base_nav, sc.systems);

  // The first rate's step sets the INTERVAL when the rate never changes and the base's step when
  // no base rate is given.
  const long long step_ms = std::llround(1000.0 / sc.rate);
  const std::vector<long long> epoch_ms = rover_epoch_times(sc);
  const long long last_ms = epoch_ms.back();
  ObservationHeader rover_header;
  rover_header.marker = "ROVER";
  rover_header.marker_type = "AIRBORNE";
  rover_header.receiver = "SIMULATED DRONE";
  rover_header.antenna = "SIMULATED DRONE";
  {
    // The approximate position is the marker under the take-off antenna: the antenna's ECEF point
    // minus the rotated antenna delta, rounded to whole metres.
    const Ecef takeoff = frame.to_ecef(path->at(0.0).position);
    double pos[3], d[3];
    ecef2pos(takeoff.data(), pos);
    const double delta_enu[3] = {sc.rover_antenna[1], sc.rover_antenna[2], sc.rover_antenna[0]};
    enu2ecef(pos, delta_enu, d);
    for (int i = 0; i < 3; ++i) rover_header.approx_position[i] = std::round(takeoff[i] - d[i]);
  }
  rover_header.antenna_delta = sc.rover_antenna;
  rover_header.systems = sc.systems;
  rover_header.doppler = sc.rover_doppler;
  rover_header.first = *start;
  rover_header.last = after(*start, last_ms);
  rover_header.interval = sc.rate_changes.empty() ? step_ms / 1000.0 : 0.0;  // 0: no INTERVAL line, as no one step holds
  auto rover_file = ObservationFile::create(folder / "rover.obs", rover_header, **rover_nav);
  if (!rover_file) return std::unexpected(rover_file.error());

  const long long base_step_ms = sc.base_rate > 0.0 ? std::llround(1000.0 / sc.base_rate) : step_ms;
  const long long base_last_ms = last_ms - std::llround(sc.base_stops_early * 1000.0);
  // Example: a last rover epoch at 600000 ms and a base stopping 30 s early at 1 Hz give
  // base_last_ms 570000 and 571 base epochs, from 0 to 570 s.
  const long long base_epochs = base_last_ms / base_step_ms + 1;
  ObservationHeader base_header;
  base_header.marker = "BASE";
  base_header.marker_type = "GEODETIC";
  base_header.receiver = "SIMULATED BASE";
  base_header.antenna = "SIMULATED BASE";
  // The base header gets a position only when the scenario asks for one.
  if (sc.base_header_position) base_header.approx_position = base.marker;
  base_header.antenna_delta = sc.base_antenna;
  base_header.systems = sc.systems;
  base_header.doppler = sc.base_doppler;
  base_header.first = base_start;
  base_header.last = after(base_start, (base_epochs - 1) * base_step_ms);
  base_header.interval = base_step_ms / 1000.0;
  auto base_file = ObservationFile::create(folder / "base.obs", base_header, **base_nav);
  if (!base_file) return std::unexpected(base_file.error());

  Receiver rover(sky, 1, RandomStream(sc.seed, RoverStream), atmosphere, noise, *start);
  Receiver base_receiver(base_sky ? *base_sky : sky, 2, RandomStream(sc.seed, BaseStream), atmosphere, noise, base_start);
  Antenna base_antenna;
  base_antenna.position = base.antenna;
  long long base_done = 0;
  // Writes each base epoch whose elapsed time has been reached, so base epochs interleave with the
  // rover's and one at the same moment follows the rover's; base_done carries over between calls.
  auto base_until = [&](long long elapsed_ms) {
    for (; base_done < base_epochs && base_done * base_step_ms <= elapsed_ms; ++base_done) {
      base_file->write_epoch(base_receiver.observe(after(base_start, base_done * base_step_ms), base_antenna));
    }
  };

  RandomStream lost(sc.seed, LostEpochs);
  // Each slip is applied once, at the first rover epoch at or after its time; a satellite not
  // tracked then ends the run with an error.
  std::vector<bool> slipped(sc.slips.size(), false);
  std::vector<int> satellites_per_epoch;
  satellites_per_epoch.reserve(epoch_ms.size());
  int written = 0;
  for (const long long ms : epoch_ms) {
    const gtime_t t = after(*start, ms);
    const double elapsed = static_cast<double>(ms) / 1000.0;
    for (std::size_t i = 0; i < sc.slips.size(); ++i) {
      if (slipped[i] || sc.slips[i].time > elapsed) continue;
      slipped[i] = true;
      if (rover.slip(sc.slips[i].satellite, sc.slips[i].cycles, sc.slips[i].flagged) == 0) {
        char when[32];
        std::snprintf(when, sizeof when, "%.1f", sc.slips[i].time);
        return std::unexpected(std::string("slips: no satellite ") + sc.slips[i].satellite + " tracked at " + when + " s");
      }
    }
    // The path is read at the elapsed time less the rover's clock error for t, rather than at the
    // stamp itself.
    const FlightState state = path->at(elapsed - rover.clock_error(t));
    Antenna antenna;
    antenna.position = frame.to_ecef(state.position);
    antenna.velocity = frame.direction(state.velocity);
    // Only arcs set a bank, so straight legs and holds keep the default axis.
    if (sc.turn_losses && std::fabs(state.bank) > 1e-3) {
      // The antenna leans with the drone: its axis tips toward the inside of the turn.
      const double right[2] = {std::cos(state.heading), -std::sin(state.heading)};
      antenna.axis = frame.direction({std::sin(state.bank) * right[0], std::sin(state.bank) * right[1], std::cos(state.bank)});
    }
    const auto observations = rover.observe(t, antenna);
    // The draw comes first in the condition, so one number is drawn per epoch whatever the
    // outcome; the first and last epochs are never dropped, so the header's first and last times
    // stay true.
    const bool is_lost = lost.uniform() < sc.missing_epochs && ms != 0 && ms != last_ms;
    if (!is_lost) {
      rover_file->write_epoch(observations);
      ++written;
    }
    // Counts are kept for dropped epochs too, so each photo gets the satellites its epoch had.
    satellites_per_epoch.push_back(static_cast<int>(observations.size()));
    summary.most_satellites = std::max(summary.most_satellites, static_cast<int>(observations.size()));
    base_until(ms);
  }
  // Writes the base epochs left after the last rover epoch, up to base_last_ms.
  base_until(base_last_ms);
  if (auto closed = rover_file->close(); !closed) return std::unexpected(closed.error());
  if (auto closed = base_file->close(); !closed) return std::unexpected(closed.error());
  // Dropped epochs are not counted.
  summary.rover_epochs = written;
  summary.base_epochs = static_cast<int>(base_epochs);

  // Photos are planned after the observations, from their own stream, so they cannot change the
  // observations.
  std::vector<Photo> photos = plan_photos(sc, *path, *start);
  complete_photos(photos, sc, *path, frame, *start, epoch_ms, satellites_per_epoch);
  if (auto written = write_camera_events(folder / "Timestamp.MRK", photos, sc.mrk_layout); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_truth(folder / "truth.csv", photos); !written) return std::unexpected(written.error());
  summary.photos = static_cast<int>(photos.size());
  summary.survey_lines = static_cast<int>(path->survey_lines().size());
  return summary;
}

}  // namespace kestrivon::simflight
