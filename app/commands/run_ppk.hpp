#pragma once
// The PPK run: from the four input files to one position per photo. Checks the inputs against each
// other, reads the camera events, runs RTKLIB on the pool for blocking work and waits for it,
// interpolates the camera positions, and reports its stages as "ppk:progress" events.
#include <kestrivon/processing/options.hpp>
#include <kestrivon/processing/result.hpp>
#include <kestrivon/processing/rtklib_driver.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <future>
#include <string>

namespace kestrivon::commands {

// Hands RTKLIB work to the pool for blocking work; the future gives its outcome, or the exception
// that ended it.
using BlockingRunner =
    std::function<std::future<processing::RtklibOutcome>(std::function<processing::RtklibOutcome()>)>;

// The PpkResult, or the one Russian text that ended the run.
std::expected<processing::PpkResult, std::string> run_ppk(const processing::EventEmitter& emit,
                                                          const BlockingRunner& blocking,
                                                          const processing::PpkRequest& request);

// The user's text for a failure of the RTKLIB driver.
std::string processing_error_text(const processing::ProcessingError& error);

}  // namespace kestrivon::commands
