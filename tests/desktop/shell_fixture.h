// A shell object with a stand-in server, short timers, and helpers to read the window and
// to answer message boxes; shared by the shell, tray and window tests.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell.h"
#include "theme.h"

namespace desktop_test {

// Serves until stopped, like the real one: a stop before serve() is not lost.
class FakeServer : public trayvane::HttpServer {
 public:
  void serve() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(m_);
    return stopped_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// An application whose bind either gives a FakeServer or throws what the test chose.
class FakeApp : public trayvane::WebApp {
 public:
  std::function<void()> bind_failure;  // throws, when set
  std::string bound_host;
  int bound_port = -1;
  std::shared_ptr<FakeServer> server;

  std::shared_ptr<trayvane::HttpServer> bind(const std::string& host, int port) override {
    bound_host = host;
    bound_port = port;
    if (bind_failure) bind_failure();
    server = std::make_shared<FakeServer>();
    return server;
  }
};

// What create_app_fn saw.
struct Builds {
  std::atomic<int> count{0};
  std::atomic<bool> off_main_thread{true};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

inline trayvane::CreateAppFn counting_create(std::shared_ptr<Builds> builds) {
  return [builds] {
    ++builds->count;
    if (QThread::currentThread() == qApp->thread()) builds->off_main_thread = false;
    return std::static_pointer_cast<trayvane::WebApp>(builds->app);
  };
}

// Short delays, so the timers fire within a test's bounded waits.
inline trayvane::SyncServerTrayvane::Timings fast_timings() {
  trayvane::SyncServerTrayvane::Timings t;
  t.server_start_ms = 20;
  t.auto_hide_ms = 60;
  t.tooltip_refresh_ms = 50;
  t.relayout_first_ms = 5;
  t.relayout_second_ms = 10;
  t.info_interval_ms = 60000;  // the rotation stays put unless a test drives it
  t.api_timeout_ms = 2000;
  return t;
}

inline std::string info_text(trayvane::SyncServerTrayvane& shell) {
  return shell._info_label->text().toStdString();
}

inline std::string info_colour(trayvane::SyncServerTrayvane& shell) {
  return shell._info_label->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper().toStdString();
}

inline std::string addr_box_text(trayvane::SyncServerTrayvane& shell) {
  return shell._addr_box->toPlainText().toStdString();
}

// Waits (bounded) until pred holds, running the event loop meanwhile.
inline bool wait_for(const std::function<bool()>& pred, int ms = 5000) { return QTest::qWaitFor(pred, ms); }

// Answers every message box that opens while it lives, keeping their texts.
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text().toStdString());
        formats.push_back(box->textFormat());
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start(10);
  }
  std::vector<std::string> texts;
  std::vector<Qt::TextFormat> formats;

 private:
  QTimer timer_;
};

}  // namespace desktop_test
