#pragma once
// RINEX text made by RTKLIB's writers, with a reproducible header date.
#include <cstdio>
#include <functional>
#include <string>

#include <rtklib.h>

namespace kestrivon::simflight {

inline constexpr const char* kProgramName = "simflight";
inline constexpr const char* kRunBy = "Kestrivon";

// Runs `write` on an in-memory stream and returns the text, with the date of the
// "PGM / RUN BY / DATE" line (RTKLIB writes the current time there) replaced by `date`.
std::string rinex_text(const std::function<void(FILE*)>& write, gtime_t date);

}  // namespace kestrivon::simflight
