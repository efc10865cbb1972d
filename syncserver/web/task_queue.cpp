#include "task_queue.h"

#include <system_error>
#include <thread>

namespace app::web {

namespace {

thread_local bool refusing_now = false;
// How long the accepting thread waits for a task that make_room ended.
constexpr std::chrono::milliseconds kRoomWait{500};

}  // namespace

ThreadPerConnection::ThreadPerConnection(std::size_t max_threads)
    : state_(std::make_shared<State>()), max_threads_(max_threads) {}

bool ThreadPerConnection::refusing() { return refusing_now; }

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  auto finish = [](const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    --state->count;
    state->freed.notify_all();
  };
  bool start = false;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->count >= max_threads_ && make_room_) {
      lock.unlock();
      const bool ended = make_room_();
      lock.lock();
      if (ended) state_->freed.wait_for(lock, kRoomWait, [this] { return state_->count < max_threads_; });
    }
    if (state_->count < max_threads_) {
      ++state_->count;
      start = true;
    }
  }
  if (start) {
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
      return;
    } catch (const std::system_error&) {
      finish(state_);
    }
  }
  // Refused on the accepting thread, which must not be held up by the client: the task
  // only closes its connection.
  refusing_now = true;
  try {
    fn();
  } catch (...) {
  }
  refusing_now = false;
}

void ThreadPerConnection::set_stop(std::chrono::milliseconds deadline, std::function<void()> overdue,
                                   std::chrono::milliseconds grace) {
  stop_deadline_ = deadline;
  overdue_ = std::move(overdue);
  stop_grace_ = grace;
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(state_->mutex);
  auto done = [this] { return state_->count == 0; };
  if (!stop_deadline_) return state_->freed.wait(lock, done);
  if (state_->freed.wait_for(lock, *stop_deadline_, done)) return;
  lock.unlock();  // the callback closes connections, whose threads then take the lock
  if (overdue_) overdue_();
  lock.lock();
  state_->freed.wait_for(lock, stop_grace_, done);
}

std::size_t ThreadPerConnection::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace app::web
