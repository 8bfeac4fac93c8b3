#include <kestrivon/processing/work_folder.hpp>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view work_prefix = "ppk_work_";

// The process id a work folder's name carries, or 0: "ppk_work_<process id>", the driver's own, or
// "ppk_work_<process id>-<run number>", the folder of one run of the program.
pid_t owner_process(std::string_view name) {
  if (!name.starts_with(work_prefix)) return 0;
  name.remove_prefix(work_prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0) return 0;
  std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    unsigned long long run = 0;
    const auto [run_end, run_error] = std::from_chars(rest.data(), rest.data() + rest.size(), run);
    if (run_error != std::errc() || run_end != rest.data() + rest.size()) return 0;
    rest = {};
  }
  return rest.empty() ? pid : 0;
}

// A process that has ended but was not reaped yet (its parent is gone or busy) runs no more.
bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Removes the work folders in `temp` whose process `goes` names: real folders of this user only.
std::size_t remove_work_dirs(const fs::path& temp, const std::function<bool(pid_t)>& goes) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    const pid_t pid = owner_process(folder.filename().native());
    if (pid == 0 || !goes(pid)) continue;
    // Only a real folder of ours; remove_all removes links inside, never what they point to.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    if (fs::remove_all(folder, ignored) > 0 && !ignored) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_work_dirs(const fs::path& temp) {
  return remove_work_dirs(temp, [](pid_t pid) { return pid != ::getpid() && !process_runs(pid); });
}

std::size_t remove_stale_work_dirs() {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  return error ? 0 : remove_stale_work_dirs(temp);
}

std::size_t remove_own_work_dirs(const fs::path& temp) {
  return remove_work_dirs(temp, [](pid_t pid) { return pid == ::getpid(); });
}

}  // namespace kestrivon::processing
