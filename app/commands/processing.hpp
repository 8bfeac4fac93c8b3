#pragma once
// Commands of the processing: the CSV export of a run's camera positions, and the readers of the
// requests of run_ppk and export_csv for the dispatcher.
#include <expected>
#include <string>

#include <kestrivon/json/value.hpp>
#include <kestrivon/processing/csv_export.hpp>
#include <kestrivon/processing/options.hpp>
#include <nlohmann/json.hpp>

namespace kestrivon::commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The `request` argument of run_ppk and of export_csv; errors are the JSON reader's texts.
json::Read<processing::PpkRequest> read_ppk_request(const json::Value& request);
json::Read<processing::ExportRequest> read_export_request(const json::Value& request);

// Writes the positions as CSV to the request's path; the answer is the success text as a JSON string.
Answer export_csv(const processing::ExportRequest& request);

}  // namespace kestrivon::commands
