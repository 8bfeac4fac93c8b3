#pragma once
// A file made new, for writing a replacement beside the file it replaces.

#include <expected>
#include <filesystem>
#include <functional>
#include <utility>

namespace kestrivon::processing {

// Creates a new, empty file under the first of up to 100 names from `next_name` that nothing holds yet
// (exclusively, never through a link), with the mode the user's umask gives a new file. Its open
// descriptor and path, or the errno of the failure (EEXIST when every name was taken).
std::expected<std::pair<int, std::filesystem::path>, int> create_new_file(const std::function<std::filesystem::path()>& next_name);

}  // namespace kestrivon::processing
