// One thread per connection for cpp-httplib. Its default pool has a few threads, and idle
// keep-alive connections each hold one, so a busy client could starve everyone else.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace app::web {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection();
  // Starts a detached thread for fn and counts it until fn returns. When no thread can be
  // started, fn runs on the caller's thread (the connection is still served).
  void enqueue(std::function<void()> fn) override;
  // Waits until every started thread has finished its task.
  void shutdown() override;
  // Tasks started and not yet finished.
  std::size_t active() const;

 private:
  struct State {
    std::mutex mutex;  // guards count
    std::condition_variable idle;
    std::size_t count = 0;
  };
  // Shared with the threads so that their last notify never touches a deleted queue.
  std::shared_ptr<State> state_;
};

}  // namespace app::web
