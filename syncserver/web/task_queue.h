// One thread per connection for cpp-httplib. Its default pool has a few threads, and idle
// keep-alive connections each hold one, so a busy client could starve everyone else.
// The threads are capped, so that many slow clients cannot take every thread and file.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace app::web {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t max_threads);
  // Starts a detached thread for fn and counts it until fn returns. With max_threads
  // running it first asks make_room (see set_make_room) and waits briefly for the thread it
  // ended; failing that (or when no thread can be started) fn runs at once on the caller's
  // thread with refusing() true, and must then only close its connection.
  void enqueue(std::function<void()> fn) override;
  // make_room ends one running task that is only waiting (an idle connection) and says
  // whether it found one. Called without the queue's lock.
  void set_make_room(std::function<bool()> make_room) { make_room_ = std::move(make_room); }
  // True inside a task that enqueue refused.
  static bool refusing();

  // How shutdown() ends: it waits up to `deadline` for the running tasks, then calls
  // `overdue` (which should make them end, e.g. by closing their connections) and waits up
  // to `grace` more. Tasks still running after that are left to end on their own.
  // Without this call shutdown() waits as long as the tasks run.
  void set_stop(std::chrono::milliseconds deadline, std::function<void()> overdue,
                std::chrono::milliseconds grace);
  void shutdown() override;
  // Tasks started and not yet finished.
  std::size_t active() const;

 private:
  struct State {
    std::mutex mutex;  // guards count
    std::condition_variable freed;  // at every task's end
    std::size_t count = 0;
  };
  // Shared with the threads so that their last notify never touches a deleted queue.
  std::shared_ptr<State> state_;
  std::size_t max_threads_;
  std::optional<std::chrono::milliseconds> stop_deadline_;
  std::chrono::milliseconds stop_grace_{0};
  std::function<void()> overdue_;
  std::function<bool()> make_room_;
};

}  // namespace app::web
