#pragma once
// The asynchronous runtime of the long commands: worker threads for the tasks, and a separate pool
// for blocking work (RTKLIB runs, file copies) that a task hands off and waits for.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <type_traits>

namespace kestrivon::app {

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking_threads);
  ~TaskRuntime();  // waits for the tasks that are still running
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a task on a worker; nothing waits for it.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the returned future gives its result.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(work));
    auto result = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return result;
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace kestrivon::app
