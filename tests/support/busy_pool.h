// Plain work on several threads, each taking a pooled connection again the moment it gives
// it back, for tests of who is served first when the pool is small. Header only.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/database.h"

namespace testsupport {

class BusyPool {
 public:
  // `threads` threads each hold a connection of `database` for `hold` at a time, back to
  // back, until destroyed.
  explicit BusyPool(int threads = 4, app::storage::Database& database = app::storage::db,
                    std::chrono::milliseconds hold = std::chrono::milliseconds(100)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, &database, hold] {
        while (!stop_) {
          try {
            app::storage::UnitOfWork uow(database);
            uow.scalar("SELECT 1");
            std::this_thread::sleep_for(hold);
          } catch (const app::storage::PoolTimeout&) {
          }
        }
      });
  }
  ~BusyPool() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
