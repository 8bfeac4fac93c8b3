#pragma once
// A private folder per test for the small files the tests write themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::parsers::test_support {

class TempFolder {
public:
  TempFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kestrivon-") + (test ? test->test_suite_name() : "test") + "-" +
                       (test ? test->name() : "") + "-" + std::to_string(::getpid());
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` byte for byte into a file of that name and answers its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

  // Makes a FIFO of that name (with no writer) and answers its path.
  std::filesystem::path fifo(const std::string& name) const {
    const auto file = path_ / name;
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    return file;
  }

  // Makes a symbolic link of that name to `target` and answers its path.
  std::filesystem::path link(const std::string& name, const std::filesystem::path& target) const {
    const auto file = path_ / name;
    std::filesystem::create_symlink(target, file);
    return file;
  }

private:
  std::filesystem::path path_;
};

// Runs `read` and fails the test when it has not returned within a minute, as a read that waits for a
// FIFO's writer never would (a minute, not less: some reads run RTKLIB in full on a loaded machine). The FIFOs in `fifos` then get a writer for a moment, so that the waiting
// read ends and the test program can go on.
template <class Read>
auto returns_without_waiting(Read read, std::initializer_list<std::filesystem::path> fifos) {
  auto pending = std::async(std::launch::async, std::move(read));
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited for a writer";
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return pending.get();
}

}  // namespace kestrivon::parsers::test_support
