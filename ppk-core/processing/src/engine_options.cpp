/*
 * Saves the three RTKLIB option records of one run as raw bytes and loads them back in the engine.
 * A file is a fixed head (a 16-byte tag and a 32-character build id), then the three record sizes,
 * then the records themselves. Writing fills one zeroed Layout and sends it in a single write to a
 * newly created file. Reading checks for a regular file and reads the head on its own, so a record
 * from another build is recognised before its unknown size matters. Only then does it read the
 * rest and require the exact length and record sizes.
 */
#include "engine_options.hpp"

#include <kestrivon/files/descriptor.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {

namespace {

// Every build's record starts with this tag and its build id; the layout after them is the build's own.
constexpr char tag[16] = "kestrivon-opt-2";
constexpr std::size_t build_id_length = 32;
constexpr char build_id[build_id_length + 1] = KESTRIVON_ENGINE_BUILD_ID;
// The id must be exactly 32 characters plus the literal's terminator, so the head's build_id field
// holds it with no terminator.
static_assert(sizeof(KESTRIVON_ENGINE_BUILD_ID) == build_id_length + 1);

struct Head {
  char tag[16];
  char build_id[build_id_length];
};

// The file's layout: the head, the three record sizes, the records.
struct Layout {
  Head head;
  std::uint64_t sizes[3];
  EngineOptions options;
};

// Stored in the file and compared on reading, so a change to the size of any of the three RTKLIB
// structs is caught even when the build id matches.
constexpr std::uint64_t record_sizes[3] = {sizeof(prcopt_t), sizeof(solopt_t), sizeof(filopt_t)};

std::unexpected<EngineOptionsError> unreadable(std::string text) {
  return std::unexpected(EngineOptionsError{EngineOptionsError::Kind::Unreadable, std::move(text)});
}

// Reads up to `size` bytes; the count read.
std::size_t read_up_to(int fd, void* into, std::size_t size) {
  char* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

std::string_view engine_build_id() { return {build_id, build_id_length}; }

std::expected<void, std::error_code> write_engine_options(const std::filesystem::path& file, const EngineOptions& options) {
  Layout layout;
  // Every byte is zeroed first, including any padding between members, before the fields are
  // copied in.
  std::memset(&layout, 0, sizeof layout);
  std::memcpy(layout.head.tag, tag, sizeof tag);
  std::memcpy(layout.head.build_id, build_id, build_id_length);
  std::memcpy(layout.sizes, record_sizes, sizeof record_sizes);
  layout.options = options;
  // O_EXCL makes an existing file fail with EEXIST, and O_NOFOLLOW refuses a symbolic link as the
  // last path component. Mode 0600 limits the new file to its owner.
  files::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.is_open()) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto written = files::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(&layout), sizeof layout));
  if (!written) return std::unexpected(std::error_code(written.error(), std::generic_category()));
  // A failure reported only at close is still returned, so a caller does not take a file that
  // failed to land for a written one.
  if (const int error = out.close(); error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

std::expected<EngineOptions, EngineOptionsError> read_engine_options(const char* file) {
  // Never waits on a FIFO or a device: only a regular file is read.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return unreadable(std::string("cannot open the options record: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unreadable("the options record is not a regular file");
  }
  // The head first: a record of another build may have another size.
  Layout layout;
  const std::size_t head = read_up_to(fd, &layout.head, sizeof layout.head);
  // The tag is compared with its terminator (sizeof tag is 16), so a tag of another version never
  // counts as ours.
  const bool ours = head == sizeof layout.head && std::memcmp(layout.head.tag, tag, sizeof tag) == 0;
  const bool same_build = ours && std::memcmp(layout.head.build_id, build_id, build_id_length) == 0;
  // Every build's tag starts the same; a later number is a later layout of the head.
  if (head == sizeof layout.head && std::memcmp(layout.head.tag, tag, sizeof tag - 2) == 0 && !same_build) {
    ::close(fd);
    const std::string_view their_id(layout.head.build_id, build_id_length);
    // The foreign id is quoted only when it is all lowercase hexadecimal digits.
    const bool printable = their_id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    const std::string theirs = !ours ? "an earlier release" : printable ? "build " + std::string(their_id) : "an unknown build";
    return std::unexpected(EngineOptionsError{
        EngineOptionsError::Kind::AnotherBuild,
        "the options record comes from another build of the program (" + theirs + "; this engine is build " +
            std::string(engine_build_id()) + ")"});
  }
  // Continues right after the head bytes already in layout. If the head was short, head is that
  // short count and the rest fills from there.
  const std::size_t rest = read_up_to(fd, reinterpret_cast<char*>(&layout) + head, sizeof layout - head);
  char beyond = 0;
  // One more byte is tried so that a file longer than the layout is refused.
  const bool longer = read_up_to(fd, &beyond, 1) != 0;
  ::close(fd);
  if (!ours) return unreadable("the file is not an options record");
  if (head + rest != sizeof layout || longer || std::memcmp(layout.sizes, record_sizes, sizeof record_sizes) != 0) {
    return unreadable("the options record is not a file of " + std::to_string(sizeof(Layout)) + " bytes");
  }
  return layout.options;
}

}  // namespace kestrivon::processing
