#pragma once
// The options of one engine run as the driver hands them to the engine program: RTKLIB's three option
// records as their bytes, in a file of the run's private work folder. The record names the build that
// wrote it; the engine reads only a record of its own build, whose layout it shares.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// RTKLIB's header defines macros such as `lock`; it comes after every other header.
#include <rtklib.h>

namespace kestrivon::processing {

struct EngineOptions {
  prcopt_t prc;
  solopt_t sol;
  filopt_t fil;
};

// The id of this build (32 hexadecimal digits), the same in the program and in the engine built with it.
std::string_view engine_build_id();

// Written whole, owner-only, in a new file; an existing file of that name is an error.
std::expected<void, std::error_code> write_engine_options(const std::filesystem::path& file, const EngineOptions& options);

struct EngineOptionsError {
  enum class Kind { Unreadable, AnotherBuild };
  Kind kind = Kind::Unreadable;
  std::string text;  // English
};

// The record of this build, whole; a record that another build wrote is AnotherBuild.
std::expected<EngineOptions, EngineOptionsError> read_engine_options(const char* file);

}  // namespace kestrivon::processing
