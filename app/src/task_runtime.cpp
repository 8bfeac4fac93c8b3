#include <kestrivon/app/task_runtime.hpp>

#include <cstdio>
#include <exception>

namespace kestrivon::app {

namespace {

// Runs work handed to a thread of the runtime. Whoever hands work answers its own caller; a failure
// that still escapes is written to the standard error stream and the program goes on, where an
// exception leaving a thread would end it (and every run under way with it).
void run_to_its_end(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a task failed: unknown exception\n");
  }
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers), blocking_(blocking_threads) {}

TaskRuntime::~TaskRuntime() {
  workers_.join();
  // Own threads may still hand work to the blocking pool: they end first.
  std::list<OwnThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (OwnThread& own : threads) own.thread.join();
  blocking_.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(workers_, [task = std::move(task)] { run_to_its_end(task); });
}

void TaskRuntime::spawn_thread(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mutex_);
  // Threads that have ended are joined here, so the list holds only the running ones and a few more.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  std::thread thread([work = std::move(work), finished] {
    run_to_its_end(work);
    finished->store(true);
  });
  threads_.push_back(OwnThread{std::move(thread), std::move(finished)});
}

}  // namespace kestrivon::app
