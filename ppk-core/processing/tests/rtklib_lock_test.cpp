// The RTKLIB lock's poisoned state lasts for the whole process, so this test has a program of its own.
#include <kestrivon/processing/rtklib_driver.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace kestrivon::processing {
namespace {

TEST(RtklibLock, AFaultWhileHeldPoisonsEveryLaterRun) {
  EXPECT_TRUE(with_rtklib_lock([] { return RtklibOutcome(std::vector<parsers::SolutionEpoch>{}); }));
  EXPECT_THROW((void)with_rtklib_lock([]() -> RtklibOutcome { throw std::runtime_error("fault"); }),
               std::runtime_error);

  bool ran = false;
  const auto after = with_rtklib_lock([&] {
    ran = true;
    return RtklibOutcome(std::vector<parsers::SolutionEpoch>{});
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ProcessingError::Kind::Internal);

  // A whole run too, once its inputs are found; the lock is released again each time.
  const auto file = std::filesystem::temp_directory_path() / ("kestrivon-lock-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  for (int i = 0; i < 2; ++i) {
    const auto run = run_rtklib(default_processing_options(), {file.string(), file.string(), {file.string()}, {}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ProcessingError::Kind::Internal);
  }
  // The input checks still come first.
  const auto missing = run_rtklib(default_processing_options(), {"/nonexistent/rover", file.string(), {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessingError::Kind::NotFound);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kestrivon::processing
