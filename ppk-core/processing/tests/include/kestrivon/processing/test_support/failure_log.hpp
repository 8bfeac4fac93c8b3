#pragma once
// The failure log of an empty RTKLIB run: its summary lines and the trace after them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrivon::processing::test_support {

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks the summary of a log written for a run that gave no epoch, with one navigation file, and
// answers the trace that follows it.
inline std::string expect_empty_run_log(const std::filesystem::path& log, const std::string& rover,
                                        const std::string& base, const std::string& nav) {
  const auto lines = lines_of(log);
  EXPECT_GE(lines.size(), 10u) << log;
  if (lines.size() < 9) return {};
  EXPECT_EQ(lines[0], "postpos succeeded but produced no solution epochs");
  EXPECT_EQ(lines[1], "postpos returned 0");
  EXPECT_EQ(lines[2], "rover: " + rover);
  EXPECT_EQ(lines[3], "base:  " + base);
  EXPECT_EQ(lines[4], "nav:   [\"" + nav + "\"]");
  EXPECT_EQ(lines[5], "inputs: 3");
  EXPECT_TRUE(lines[6].starts_with("diagnostics: [")) << lines[6];
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "=== RTKLIB TRACE ===");
  std::string trace;
  for (std::size_t i = 9; i < lines.size(); ++i) trace += lines[i] + "\n";
  return trace;
}

}  // namespace kestrivon::processing::test_support
