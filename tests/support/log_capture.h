// Collects the messages of one logger while it lives. Header only: test_support does not
// link the logging room.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/facility.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger) : logger_(app::logging::get_logger(logger)) {
    handler_ = std::make_shared<Sink>();
    logger_.add_handler(handler_);
  }
  ~LogCapture() { logger_.remove_handler(handler_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->messages;
  }
  // Waits (bounded) for a message containing text: request lines are logged after the
  // answer has gone out, so the client may see the answer first.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& m : messages())
        if (m.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  struct Sink : app::logging::Handler {
    mutable std::mutex mutex;
    std::vector<std::string> messages;  // guarded by mutex

   protected:
    void emit(const app::logging::LogRecord& record) override {
      std::lock_guard lock(mutex);
      messages.push_back(record.message);
    }
  };
  app::logging::Logger& logger_;
  std::shared_ptr<Sink> handler_;
};

}  // namespace testsupport
