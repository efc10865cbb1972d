#include "web/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using app::web::ThreadPerConnection;

// Every task waits until all of them have started: a pool with fewer threads than tasks
// would never get there.
TEST(ThreadPerConnection, RunsEveryTaskAtOnceAndShutdownWaitsForThem) {
  constexpr int kTasks = 50;
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> all_met{0}, finished{0};

  auto queue = std::make_unique<ThreadPerConnection>(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    queue->enqueue([&] {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kTasks; })) ++all_met;
      lock.unlock();
      ++finished;
    });
  }
  queue->shutdown();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(all_met.load(), kTasks);
  EXPECT_EQ(queue->active(), 0u);
  queue.reset();  // threads that are done never touch the deleted queue
}
