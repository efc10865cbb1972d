// The tray icon, its menu and hiding to it. These need a system tray: they run on a virtual
// display with a small tray program (see xvfb_run.sh) and are skipped elsewhere.
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdlib>

#include "addresses.h"
#include "shell_fixture.h"
#include "tray_test.h"

namespace {

using namespace desktop_test;
using trayvane::SyncServerTrayvane;

// Each test gets a fresh shell on port 9911 with its factory counted through builds_; auto-hide is
// cut to 300 ms, and the tooltip refresh is set to a minute, well past any test's length.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray program may still be taking its place.
    bool tray = wait_for([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::getenv("QS_EXPECT_TRAY") ? 10000 : 0);
    // With QS_EXPECT_TRAY set, the tray is waited for up to 10 s and a missing one fails the test;
    // without it the check is made once, with a zero timeout, and the test is skipped.
    if (!tray) {
      if (std::getenv("QS_EXPECT_TRAY")) FAIL() << "no system tray came up";
      GTEST_SKIP() << "no system tray here";
    }
    // builds_ is shared with the factory from counting_create, so a test can read builds_->count
    // to see how many builds were made.
    builds_ = std::make_shared<Builds>();
    shell_ = std::make_unique<SyncServerTrayvane>(9911, counting_create(builds_), nullptr, "127.0.0.1");
    // fast_timings goes in first, and the two overrides after it; in the other order the
    // assignment would wipe them out.
    shell_->timings = fast_timings();
    shell_->timings.auto_hide_ms = 300;
    shell_->timings.tooltip_refresh_ms = 60000;
  }
  std::shared_ptr<Builds> builds_;
  std::unique_ptr<SyncServerTrayvane> shell_;
};

TEST_F(Tray, IconCarriesItsMenuAndTooltipAndTheWindowHidesToItAfterStart) {
  shell_->_start_up();
  auto icon = shell_->_current_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->toolTip().toStdString(), trayvane::format_tray_tooltip(9911, "127.0.0.1"));
  QStringList labels;
  for (QAction* action : icon->contextMenu()->actions()) labels << action->text();
  // The labels are compared in menu order, so moving an item breaks this check as surely as
  // renaming it.
  EXPECT_EQ(labels, (QStringList{"显示主界面", "刷新地址", "帮助和软件协议", "退出"}));
  EXPECT_EQ(icon->contextMenu()->defaultAction(), icon->contextMenu()->actions().first());

  QWidget* root = shell_->_root.load();
  EXPECT_TRUE(root->isVisible());
  // The window starts visible and hides itself after auto_hide_ms (300 ms here), well inside
  // wait_for's wait.
  ASSERT_TRUE(wait_for([&] { return !root->isVisible(); })) << "hidden to the tray after start";
  EXPECT_EQ(info_text(*shell_), "已隐藏到托盘，可在托盘图标上右键退出");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_SUCCESS);
  // Start-up made exactly one call to the counted factory.
  EXPECT_TRUE(wait_for([&] { return builds_->count == 1; }));
}

TEST_F(Tray, ShowingBeforeTheAutoHideCancelsItForGood) {
  shell_->_start_up();
  // Showing the window before the 300 ms pass, then waiting twice as long, shows the pending hide
  // was cancelled rather than just delayed.
  shell_->_show_window();
  QTest::qWait(shell_->timings.auto_hide_ms * 2);
  EXPECT_TRUE(shell_->_root.load()->isVisible());
}

TEST_F(Tray, MenuActionsRunOnTheMainThreadNotOnTheCallingOne) {
  shell_->_build_ui();
  ASSERT_TRUE(shell_->_start_tray());
  QWidget* root = shell_->_root.load();
  root->hide();
  shell_->_addr_box->setPlainText("stale");
  // Both menu handlers are called from another thread and only post their work: after join the box
  // still reads "stale" and the window is hidden, and both change only once the main thread's
  // event loop runs inside wait_for.
  std::thread([&] {
    shell_->_tray_refresh();
    shell_->_tray_show_window();
  }).join();
  // Nothing has changed on the calling thread; the main thread does the work.
  EXPECT_EQ(addr_box_text(*shell_), "stale");
  EXPECT_FALSE(root->isVisible());
  ASSERT_TRUE(wait_for([&] { return root->isVisible(); }));
  EXPECT_EQ(addr_box_text(*shell_), "127.0.0.1:9911");
}

TEST_F(Tray, HelpItemOpensTheHelpPage) {
  UrlCatcher catcher;
  // The catcher's open slot takes https links, so nothing is launched; it is unregistered straight
  // away so later tests open links as usual.
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  shell_->_tray_open_help();
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(catcher.urls, QStringList{"https://quillmere.app/help?software=quillmere"});
}

TEST_F(Tray, CloseBoxHidesAndAFailedTrayBringsTheWindowBackForGood) {
  shell_->_build_ui();
  ASSERT_TRUE(shell_->_start_tray());
  QWidget* root = shell_->_root.load();
  root->show();
  root->close();
  EXPECT_FALSE(root->isVisible());
  EXPECT_EQ(info_text(*shell_), "已隐藏到托盘，可在托盘图标上右键退出");

  // Once the tray fails, the icon is gone, the window comes back with the reason in the danger
  // colour, and from then on the close box no longer hides it.
  shell_->_on_tray_failed("gone");
  EXPECT_FALSE(shell_->_current_icon());
  ASSERT_TRUE(wait_for([&] { return root->isVisible(); }));
  EXPECT_EQ(info_text(*shell_), "托盘异常退出：gone");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_DANGER);
  root->close();
  EXPECT_TRUE(root->isVisible()) << "without a tray the close box keeps the window";
}

}  // namespace
