/*
 * Thin command wrappers over the processing module: the request readers forward unchanged, and
 * export_csv wraps the success text as a JSON string or passes the error text on.
 */
#include "processing.hpp"

namespace kestrivon::commands {

json::Read<processing::PpkRequest> read_ppk_request(const json::Value& request) {
  return processing::read_ppk_request(request);
}

json::Read<processing::ExportRequest> read_export_request(const json::Value& request) {
  return processing::read_export_request(request);
}

Answer export_csv(const processing::ExportRequest& request) {
  auto written = processing::export_positions_csv(request);
  if (!written) return std::unexpected(std::move(written.error()));
  return nlohmann::ordered_json(std::move(*written));
}

}  // namespace kestrivon::commands
