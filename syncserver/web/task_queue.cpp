#include "task_queue.h"

#include <system_error>
#include <thread>

namespace app::web {

ThreadPerConnection::ThreadPerConnection() : state_(std::make_shared<State>()) {}

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  auto finish = [](const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (--state->count == 0) state->idle.notify_all();
  };
  try {
    std::thread([state = state_, fn, finish]() mutable {
      try {
        fn();
      } catch (...) {
        // httplib answers a handler's exception itself; anything escaping here must not
        // end the process from a detached thread.
      }
      fn = nullptr;  // release what the task holds before the count says it is done
      finish(state);
    }).detach();
  } catch (const std::system_error&) {
    finish(state_);
    fn();
  }
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->count == 0; });
}

std::size_t ThreadPerConnection::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace app::web
