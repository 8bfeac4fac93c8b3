#pragma once
#include <span>
#include <string>
#include <string_view>

namespace kestrivon::app {

// Bytes as lowercase hexadecimal text, two digits a byte in byte order, no separators.
std::string digest_to_hex(std::span<const unsigned char> bytes);

// SHA-256 of the text's bytes, as digest text (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrivon::app
