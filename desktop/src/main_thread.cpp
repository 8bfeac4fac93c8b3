/*
 * Runs work on the thread that owns GLib's default main context, either directly or by queueing it
 * there.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace kestrivon::desktop {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void run_on_main_thread(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // This heap copy is owned by GLib. The destroy notify deletes it after the callback runs, or if
  // the source is dropped without running.
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kestrivon::desktop
