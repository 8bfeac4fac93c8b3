#pragma once
// Before RTKLIB runs: the navigation files must hold ephemerides for the flight day and for every
// constellation the rover observes in a noticeable share; otherwise the run stops with a message that
// lists what each navigation file holds.
#include <kestrivon/parsers/rinex_scan.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kestrivon::processing {

// "GPS", "ГЛОНАСС", "Galileo", "BeiDou", "QZSS", "NavIC", "SBAS", or "неизвестная система" for any
// other character code (lower-case letters included).
std::string_view system_display_name(std::uint32_t letter);

// The records of one system letter summed over all navigation files; an unreadable file adds 0.
std::uint64_t count_nav_system_records(std::span<const std::string> nav_paths, std::uint32_t letter);

// Passes, or fails with the Russian text naming the flight day or the missing constellations.
// A constellation is missing when no navigation file has it and it makes up at least a tenth of the
// rover's records in its first 20 epochs. The request's choice of constellations is not consulted.
// The text lists each file by the name in `nav_names` (the file the user chose, where `nav_paths` reads
// an unpacked copy of it), or by its path's own name when `nav_names` is empty.
std::expected<void, std::string> check_nav_coverage(const std::filesystem::path& rover_path,
                                                    const parsers::CalendarDate& flight_day,
                                                    std::span<const std::string> nav_paths,
                                                    std::span<const std::string> nav_names = {});

}  // namespace kestrivon::processing
