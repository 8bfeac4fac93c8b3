#pragma once
// The work folders of runs, which hold copies of inputs and RTKLIB's files: those that runs of ended
// programs left behind (a program killed during a run) are removed at the next start, a program's own
// at its end.
#include <cstddef>
#include <filesystem>

namespace kestrivon::processing {

// Removes, in `temp`, every folder "ppk_work_<process id>" or "ppk_work_<process id>-<run number>" of
// this user whose process no longer runs, with its content; a link, a file, another user's folder or a
// live process's folder is left as it is. Answers how many it removed. Never fails.
std::size_t remove_stale_work_dirs(const std::filesystem::path& temp);
// The same in the system's temporary folder.
std::size_t remove_stale_work_dirs();

// At the program's end: removes this process's own work folders in `temp` (the same rules). Answers
// how many it removed.
std::size_t remove_own_work_dirs(const std::filesystem::path& temp);

}  // namespace kestrivon::processing
