/*
 * Looks up, types and unpacks the compressed front-end files. find_asset scans the table linearly
 * for each candidate path in turn and falls back to the entry page. media_type_for maps the text
 * after the last dot to a media type. decompress streams one asset's bytes through a brotli
 * decoder into a string.
 */
#include <kestrivon/config/assets.hpp>

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace kestrivon::config {

namespace {

const Asset* exact(const AssetTable& table, std::string_view path) {
  for (const Asset& asset : table.entries) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/a.b/c" has no extension. Matching
  // is case-sensitive, so "/logo.PNG" falls through to the octet-stream default.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  const std::string requested(path);
  // For "/" the candidates are "/", "/.html" and "//index.html". When none of them is in the
  // table, the entry page below answers, so any unknown path still gets a page.
  for (const std::string& candidate : {requested, requested + ".html", requested + "/index.html"}) {
    if (const Asset* asset = exact(table, candidate)) return asset;
  }
  return exact(table, "/index.html");
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"pbf", "application/x-protobuf"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"map", "application/json"},
  }};
  const std::string_view extension = extension_of(path);
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("brotli decoder unavailable"));
  std::size_t available_in = asset.compressed.size();
  const std::uint8_t* next_in = asset.compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> chunk;
  // The decoder fills at most one 64 KiB chunk per call and reports more output pending while it
  // has more to give; each round appends only the bytes actually written. A truncated stream ends
  // the loop with a result other than success, and is reported as corrupt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("corrupt asset " + std::string(asset.path));
  }
  return out;
}

}  // namespace kestrivon::config
