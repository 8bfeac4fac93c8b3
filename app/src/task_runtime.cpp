#include <kestrivon/app/task_runtime.hpp>

namespace kestrivon::app {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers), blocking_(blocking_threads) {}

TaskRuntime::~TaskRuntime() {
  workers_.join();
  blocking_.join();
}

void TaskRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

}  // namespace kestrivon::app
