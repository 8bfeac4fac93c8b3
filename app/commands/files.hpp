#pragma once
// Commands that look at one input file before a run: what kind of file it is, and the preview of a
// camera-event file.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/text.hpp>
#include <nlohmann/json.hpp>

namespace kestrivon::commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// {valid, file_type, info, warnings}: RINEX observation or navigation file, camera-event file, or
// unknown, described in one line. Every problem is reported inside the answer; never an error.
Answer validate_file(const std::string& path);

// {count, marks, model, camera, firmware} of a camera-event file, whatever its extension.
Answer parse_mrk(const std::string& path);

// The clear text for a camera-event file that cannot be read as one: a FIFO, a device, a socket or
// a file larger than any camera-event file. Nothing when it opens, or for a folder or a system error,
// which the parser reports in the system's words.
std::optional<std::string> mrk_file_problem(const std::string& path);

// Why a camera-event file could not be read, told the user: a file in another encoding is named as
// such (access rights are not its trouble); any other failure in the system's words.
std::string mrk_read_error_text(const parsers::TextReadError& error);

// The text of a camera-event file as the preview and the run read it, judged by its content: a gzip
// file unpacked (no larger than a plain one may be), any other compression refused. Fails with the
// text the user is told.
std::expected<std::string, std::string> read_camera_events(const std::string& path);

// One {index, filename, latitude, longitude, height, std_n, std_e, std_d, satellites} per event.
nlohmann::ordered_json collect_mrk_marks(const std::vector<parsers::MrkEvent>& events);

}  // namespace kestrivon::commands
