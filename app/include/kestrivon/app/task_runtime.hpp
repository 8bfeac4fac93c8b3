#pragma once
// The asynchronous runtime of the long commands: worker threads for the tasks, a separate pool
// for blocking work (RTKLIB runs, file copies) that a task hands off and waits for, and threads of
// their own for work that may last as long as a network transfer (map downloads), so that it never
// holds a worker.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kestrivon::app {

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking_threads);
  ~TaskRuntime();  // waits for the tasks and threads that are still running
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a task on a worker; nothing waits for it. An exception it lets out is written to the
  // standard error stream and ends neither the worker nor the program (as with spawn_thread).
  void spawn(std::function<void()> task);

  // Starts `work` at once on a thread of its own, owned by the runtime; nothing waits for it.
  // Throws std::system_error when no thread can be made.
  void spawn_thread(std::function<void()> work);

  // Runs `work` on the blocking pool; the returned future gives its result.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(work));
    auto result = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return result;
  }

 private:
  struct OwnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::mutex threads_mutex_;
  std::list<OwnThread> threads_;
};

}  // namespace kestrivon::app
