#pragma once
// The options of one engine run as the driver hands them to the engine program: RTKLIB's three option
// records as their bytes, in a file of the run's private work folder. The driver and the engine are
// built together from the same RTKLIB header; the record sizes guard against an engine of another
// build all the same.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

// RTKLIB's header defines macros such as `lock`; it comes after every other header.
#include <rtklib.h>

namespace kestrivon::processing {

struct EngineOptions {
  prcopt_t prc;
  solopt_t sol;
  filopt_t fil;
};

// Written whole, owner-only, in a new file; an existing file of that name is an error.
std::expected<void, std::error_code> write_engine_options(const std::filesystem::path& file, const EngineOptions& options);

// The record of exactly that size and signature, else an English text.
std::expected<EngineOptions, std::string> read_engine_options(const char* file);

}  // namespace kestrivon::processing
