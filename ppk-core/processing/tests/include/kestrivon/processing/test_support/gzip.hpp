#pragma once
// gzip members made by the tests themselves (zlib's deflate with a gzip wrapper), and the opening bytes
// of the other compressions and archives a user may pick instead of a RINEX file.
#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

namespace kestrivon::processing::test_support {

inline std::string gzip_member(std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// What each format begins with, followed by bytes that are no valid stream of it: the checks look at
// the opening bytes only.
inline std::string bzip2_start() { return std::string("BZh91AY&SY\x4e\xec\xe8\x36", 14) + "not a block"; }
inline std::string xz_start() { return std::string("\xfd" "7zXZ\0\0\x04", 8) + "not a stream"; }
inline std::string zstd_start() { return std::string("\x28\xb5\x2f\xfd\x24\x05", 6) + "not a frame"; }
inline std::string compress_start() { return std::string("\x1f\x9d\x90rinex", 8); }
inline std::string zip_start() { return std::string("PK\x03\x04\x14\0\0\0", 8) + "rover.obs"; }
inline std::string seven_zip_start() { return std::string("7z\xbc\xaf\x27\x1c\0\x04", 8) + "not an archive"; }
inline std::string rar_start() { return std::string("Rar!\x1a\x07\x01\0", 8) + "not an archive"; }

// A tar archive holding one file: a POSIX header block, the content padded to a block, two zero blocks.
inline std::string tar_of(std::string_view name, std::string_view content) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  header.replace(257, 8, std::string("ustar\0" "00", 8));
  std::string archive = header + std::string(content);
  archive.resize((archive.size() + 511) / 512 * 512 + 1024, '\0');
  return archive;
}

// The first line of a Hatanaka-compressed (Compact RINEX) observation file.
inline std::string compact_rinex_start() {
  return "1.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n"
         "RNX2CRX ver.4.0.7                       01-Jan-24 00:00     CRINEX PROG / DATE\n";
}

}  // namespace kestrivon::processing::test_support
