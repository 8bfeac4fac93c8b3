#pragma once
// Hands work to the GTK main thread.
#include <functional>

namespace kestrivon::desktop {

// Runs `work` on the main thread: at once when called there, otherwise from the main loop.
void run_on_main_thread(std::function<void()> work);

bool on_main_thread();

}  // namespace kestrivon::desktop
