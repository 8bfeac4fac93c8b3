#pragma once
// UTF-8 decoding for texts that may hold invalid sequences: file names and lines read from disk.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrivon::processing {

// The code point at text[i], advancing i past it; an invalid sequence (its longest start that could
// still have become valid, at least one byte) reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

// The text with every invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrivon::processing
