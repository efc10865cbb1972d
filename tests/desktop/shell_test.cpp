// The shell's start-up, server hosting, the hand-off to the main thread and the quit
// sequence, with a stand-in server. These run wherever there is no system tray
// (offscreen, or a bare virtual display).
#include <QSystemTrayIcon>

#include <cstdio>

#include "addresses.h"
#include "shell_fixture.h"

namespace {

using namespace desktop_test;
using trayvane::SyncServerTrayvane;

// Each case asserts the path taken when no tray exists, so the whole fixture is skipped on a
// desktop that has one.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "these cases need a desktop without a tray";
  }
  // Shells here use port 9911 and a counting factory, so tests can see how often and on which
  // thread the application is built.
  std::unique_ptr<SyncServerTrayvane> make(std::shared_ptr<Builds> builds, const std::string& host = "127.0.0.1") {
    auto shell = std::make_unique<SyncServerTrayvane>(9911, counting_create(builds), nullptr, host);
    shell->timings = fast_timings();
    return shell;
  }
};

TEST_F(Shell, HostIsTrimmedAndBlankMeansAllInterfaces) {
  // The host is trimmed, and a blank result becomes 0.0.0.0. Other values such as "::" and "*"
  // pass through as given.
  const std::pair<std::string, std::string> cases[] = {
      {"", "0.0.0.0"}, {"   ", "0.0.0.0"}, {" \t127.0.0.1 \n", "127.0.0.1"}, {"::", "::"}, {" * ", "*"}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE("host '" + given + "'");
    // Only the constructor runs; port 1 and the null factory are never used.
    SyncServerTrayvane shell(1, [] { return nullptr; }, nullptr, given);
    EXPECT_EQ(shell.host, expected);
  }
}

TEST_F(Shell, StartsWithoutTrayThenServesAndKeepsTheWindowShown) {
  auto builds = std::make_shared<Builds>();
  auto shell = make(builds);
  shell->_start_up();
  QWidget* root = shell->_root.load();
  ASSERT_NE(root, nullptr);
  // The tray could not be made: the red note, no auto-hide; the server is not started yet.
  EXPECT_EQ(info_text(*shell), "托盘图标未能创建，请保持本窗口打开；可点右上角关闭尝试重试");
  EXPECT_EQ(info_colour(*shell), trayvane::C_DANGER);
  EXPECT_TRUE(shell->_auto_hide_after_id.isNull());
  // The server is started by a timer after server_start_ms, so nothing is built yet.
  EXPECT_EQ(builds->count, 0);

  ASSERT_TRUE(wait_for([&] { return info_text(*shell) == "同步服务已启动"; }));
  EXPECT_EQ(info_colour(*shell), trayvane::C_SUCCESS);
  EXPECT_EQ(builds->count, 1);
  EXPECT_TRUE(builds->off_main_thread) << "the application is built on the server thread";
  EXPECT_EQ(builds->app->bound_host, "127.0.0.1");
  EXPECT_EQ(builds->app->bound_port, 9911);
  // The address box shows host:port as bound.
  EXPECT_EQ(addr_box_text(*shell), "127.0.0.1:9911");

  // Three auto-hide intervals pass, yet the window stays shown because no tray exists to hide
  // into.
  QTest::qWait(shell->timings.auto_hide_ms * 3);
  EXPECT_TRUE(root->isVisible());
  shell->_start_server_async();  // a second start while the thread serves does nothing
  QTest::qWait(50);
  EXPECT_EQ(builds->count, 1);
}

TEST_F(Shell, FailedStartIsShownOnceWithItsMessageAndTheWindowStays) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::string message;
  };
  // A system_error gets the start-failure prefix, and its text includes the system's message for
  // the errno. Any other exception gets the start-exception prefix with its what() text.
  const Case cases[] = {
      {"system error", [] { throw std::system_error(EADDRINUSE, std::generic_category(), "bind 127.0.0.1:9911"); },
       "同步服务启动失败：bind 127.0.0.1:9911: Address already in use"},
      {"other error", [] { throw std::runtime_error("broken schema"); }, "同步服务启动异常：broken schema"},
      // Another program's error page: shown as text, its markup neither rendered nor loaded.
      {"peer markup", [] { throw std::runtime_error("<b>502</b><img src=\"/etc/x.png\">"); },
       "同步服务启动异常：<b>502</b><img src=\"/etc/x.png\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builds = std::make_shared<Builds>();
    builds->app->bind_failure = c.failure;
    auto shell = make(builds);
    MessageBoxAnswerer answerer;
    shell->_start_up();
    ASSERT_TRUE(wait_for([&] { return !answerer.texts.empty(); }));
    EXPECT_EQ(answerer.texts, std::vector<std::string>{c.message});
    // Plain text both in the box and on the label keeps a peer's markup from being rendered or its
    // image loaded.
    EXPECT_EQ(answerer.formats, std::vector<Qt::TextFormat>{Qt::PlainText});
    EXPECT_EQ(info_text(*shell), c.message);
    EXPECT_EQ(shell->_info_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(info_colour(*shell), trayvane::C_DANGER);
    EXPECT_TRUE(shell->_root.load()->isVisible());
    // The failure also cancels auto-hide, so the window stays for the user to read.
    EXPECT_TRUE(shell->_auto_hide_cancelled);
    QTest::qWait(100);
    EXPECT_EQ(builds->count, 1) << "no second attempt";
  }
}

TEST_F(Shell, CloseBoxWithoutTrayKeepsTheWindowAndSaysSo) {
  auto builds = std::make_shared<Builds>();
  auto shell = make(builds);
  shell->timings.server_start_ms = 60000;  // no server news in between
  shell->_start_up();
  QWidget* root = shell->_root.load();
  ASSERT_TRUE(wait_for([&] { return root->isVisible(); }));
  // With no tray, the close event is refused and the window stays shown.
  root->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(root->isVisible());
  EXPECT_EQ(info_text(*shell), "托盘不可用，请使用窗口底部的「退出」关闭程序");
  EXPECT_EQ(info_colour(*shell), trayvane::C_DANGER);
  EXPECT_TRUE(shell->_auto_hide_cancelled);
}

TEST_F(Shell, HandOffDropsWorkWithoutWindowAndRunsOtherThreadsWorkInOrderOnTheMainThread) {
  auto builds = std::make_shared<Builds>();
  auto shell = make(builds);
  bool ran_early = false;
  // Work handed off before _build_ui is dropped, not queued for later.
  shell->_ui([&] { ran_early = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran_early) << "dropped while no window exists";

  shell->_build_ui();
  std::vector<int> order;
  bool all_on_main = true;
  // One worker posts 50 closures. They must all run on the main thread, in the order they were
  // posted.
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i)
      shell->_ui([&, i] {
        order.push_back(i);
        all_on_main = all_on_main && QThread::currentThread() == qApp->thread();
      });
  });
  worker.join();
  ASSERT_TRUE(wait_for([&] { return order.size() == 50; }));
  EXPECT_TRUE(all_on_main);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// Workers keep handing work over while the window is deleted (as the quit sequence does):
// no post may touch the freed window, and nothing runs once it is gone.
TEST_F(Shell, HandOffRacingTheWindowsDeletionIsDropped) {
  // The race between posting and deleting is timing-dependent, so it is run 40 times to make an
  // overlap likely.
  for (int round = 0; round < 40; ++round) {
    auto shell = make(std::make_shared<Builds>());
    shell->_build_ui();
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    int ran_after = 0;
    bool gone = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
      workers.emplace_back([&] {
        while (!stop) {
          // Counts any closure that runs after the window is gone; each one would be a hand-off
          // that escaped the drop.
          shell->_ui([&] { ran_after += gone ? 1 : 0; });
          ++posted;
        }
      });
    while (posted < 200) std::this_thread::yield();
    // _root is swapped to null and the old window deleted while workers are still posting.
    delete shell->_root.exchange(nullptr);
    gone = true;
    const int at_deletion = posted;
    while (posted < at_deletion + 200) std::this_thread::yield();
    stop = true;
    for (auto& t : workers) t.join();
    // Runs whatever was posted; nothing may run now that the window is gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(ran_after, 0) << "round " << round;
  }
}

// The quit sequence ends the process: each case runs in a child process.
class Quit : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    // The quit ends the process and a server thread may be running. The threadsafe style re-runs
    // the test binary and runs just this death test in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Starts the shell, lets `ready` decide when to quit, and quits through `quit`.
  static void run_and_quit(bool wait_for_server, bool failing_shutdown, const std::function<void(SyncServerTrayvane&)>& quit) {
    auto builds = std::make_shared<Builds>();
    // Writes to stderr whether an application was handed back and whether its server had stopped
    // first, for EXPECT_EXIT to match.
    auto shutdown = [builds, failing_shutdown](trayvane::WebApp* app) {
      bool stopped = builds->app->server && builds->app->server->stopped();
      std::fprintf(stderr, "shutdown_fn: %s%s\n", app ? "app" : "none", stopped ? " after the server stopped" : "");
      if (failing_shutdown) throw std::runtime_error("shutdown failed");
    };
    auto* shell = new SyncServerTrayvane(9911, counting_create(builds), shutdown, "127.0.0.1");
    shell->timings = fast_timings();
    // With 60000 ms, the server is never started before the quit, so the shutdown function
    // receives no application.
    shell->timings.server_start_ms = wait_for_server ? 20 : 60000;
    shell->_start_up();
    if (wait_for_server) wait_for([&] { return info_text(*shell) == "同步服务已启动"; });
    quit(*shell);
    QTest::qWait(5000);  // the quit ends the process before this ends
    std::fprintf(stderr, "still running\n");
    // Exit code 3 marks a quit that failed to end the process, which the expected exit code 0 then
    // rejects.
    std::exit(3);
  }
};

TEST_F(Quit, EndsTheProcessWithCodeZeroHandingBackTheApplicationOrNone) {
  auto from_window = [](SyncServerTrayvane& shell) { shell._quit_app(); };
  // The tray's quit is called from a thread other than the main one, and must end the process all
  // the same.
  auto from_tray_thread = [](SyncServerTrayvane& shell) { std::thread([&] { shell._tray_quit(); }).join(); };
  // The third argument is matched against the child's stderr, so each case checks what the
  // shutdown function saw.
  EXPECT_EXIT(run_and_quit(false, false, from_window), ::testing::ExitedWithCode(0), "shutdown_fn: none\n");
  EXPECT_EXIT(run_and_quit(true, false, from_window), ::testing::ExitedWithCode(0),
              "shutdown_fn: app after the server stopped\n");
  // A throwing shutdown function still ends with code 0; only the start of its line is matched.
  EXPECT_EXIT(run_and_quit(true, true, from_window), ::testing::ExitedWithCode(0), "shutdown_fn: app");
  EXPECT_EXIT(run_and_quit(true, false, from_tray_thread), ::testing::ExitedWithCode(0),
              "shutdown_fn: app after the server stopped\n");
}

}  // namespace
