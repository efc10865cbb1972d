// The main window's layout: title, sizes, the scroll body and the wheel, the information
// line's wrap, the autostart switch, the dot indicator; and screenshots of the window and
// the password dialog under the build folder.
#include <QDialog>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>

#include <cstdlib>

#include "autostart.h"
#include "info_line.h"
#include "shell_fixture.h"
#include "support/temp_dir.h"
#include "trayvane.h"
#include "version.h"

namespace {

using namespace desktop_test;
using trayvane::SyncServerTrayvane;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // The autostart switch reads and writes a registry of its own here.
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    QDir(QString::fromStdString((config_.path() / "quillmere/registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/"
                                                  "CurrentVersion/Run")
                                    .string()))
        .mkpath(".");
    shell_ = std::make_unique<SyncServerTrayvane>(9911, [] { return nullptr; }, nullptr, "127.0.0.1");
    shell_->timings = fast_timings();
    shell_->_build_ui();
    root_ = shell_->_root.load();
    root_->show();
    shell_->_relayout_scroll_body();
  }
  void TearDown() override {
    shell_.reset();
    unsetenv("XDG_CONFIG_HOME");
  }
  testsupport::TempDir config_{"qs-desk-config"};
  std::unique_ptr<SyncServerTrayvane> shell_;
  QWidget* root_ = nullptr;
};

TEST_F(Window, TitleSizesAndInitialContent) {
  EXPECT_EQ(root_->windowTitle().toStdString(), "Quillmere 同步服务器 v" + trayvane::get_buildstamp());
  EXPECT_EQ(root_->maximumSize(), QSize(800, 800));
  EXPECT_EQ(root_->minimumSize(), QSize(480, 480));
  EXPECT_EQ(addr_box_text(*shell_), "127.0.0.1:9911");
  EXPECT_TRUE(shell_->_addr_box->isReadOnly());
  EXPECT_EQ(info_text(*shell_), trayvane::INFO_SCROLL_MESSAGES.front());
  EXPECT_EQ(info_colour(*shell_), trayvane::C_TEXT);
}

TEST_F(Window, InformationLineWrapsInsideTheContentWidth) {
  // A status of several lines (a server's refusal, say) is shown whole: the line takes its
  // full wrap width and its card grows to every wrapped line.
  std::string status;
  for (int i = 0; i < 3; ++i) status += "the password is longer than 6125 bytes (UTF-8); clients could not send it. ";
  shell_->_set_info(status, false);
  // content = window width - 32; wrap = content - 96, never below 160.
  for (auto [width, wrap] : {std::pair{800, 672}, std::pair{480, 352}}) {
    SCOPED_TRACE(width);
    root_->resize(width, 600);
    ASSERT_TRUE(wait_for([&] { return shell_->_content->width() == width - 32; }));
    shell_->_relayout_scroll_body();
    EXPECT_EQ(shell_->_info_label->maximumWidth(), wrap);
    QLabel* line = shell_->_info_label;
    EXPECT_TRUE(wait_for([&] { return line->width() == wrap && line->height() >= line->heightForWidth(wrap); }))
        << line->width() << "x" << line->height() << ", its text needs " << line->heightForWidth(wrap);
  }
}

TEST_F(Window, BodyScrollsOnlyWhenTallerThanTheViewAndTheWheelMovesWholeNotches) {
  EXPECT_FALSE(shell_->_scroll_needed);
  EXPECT_EQ(shell_->_scroll_canvas->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // A long status makes the body taller than a small window.
  root_->resize(480, 480);
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "很长的消息 ";
  shell_->_set_info(long_text);
  ASSERT_TRUE(wait_for([&] {
    shell_->_relayout_scroll_body();
    return shell_->_scroll_needed;
  }));
  EXPECT_EQ(shell_->_scroll_canvas->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QScrollBar* bar = shell_->_scroll_canvas->verticalScrollBar();
  const int step = bar->singleStep();
  // The wheel binding reaches the handler through any widget of the application.
  const std::pair<int, int> wheel[] = {{-240, 2}, {120, -1}, {60, 0}, {-90, 0}};
  for (auto [delta, units] : wheel) {
    SCOPED_TRACE(delta);
    bar->setValue(step * 3);
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(shell_->_info_label, &event);
    EXPECT_EQ(bar->value(), step * 3 + units * step);
  }
  // Content that fits again: no scrollbar, back at the top, the wheel does nothing.
  shell_->_set_info("short");
  ASSERT_TRUE(wait_for([&] {
    shell_->_relayout_scroll_body();
    return !shell_->_scroll_needed;
  }));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(shell_->_scroll_canvas->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(Window, AutostartSwitchWritesTheRegistryAndReportsIt) {
  EXPECT_FALSE(shell_->_autostart_var->isChecked());
  shell_->_autostart_var->click();
  EXPECT_TRUE(trayvane::is_autostart_enabled());
  EXPECT_EQ(info_text(*shell_), "已开启开机自动启动");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_SUCCESS);
  shell_->_autostart_var->click();
  EXPECT_FALSE(trayvane::is_autostart_enabled());
  EXPECT_EQ(info_text(*shell_), "已关闭开机自动启动");

  // Without the Run key the write fails: the box shows the registry's state again.
  std::filesystem::remove_all(config_.path() / "quillmere");
  shell_->_autostart_var->click();
  EXPECT_FALSE(shell_->_autostart_var->isChecked());
  EXPECT_EQ(info_text(*shell_).rfind("设置自启动失败：", 0), 0u) << info_text(*shell_);
  EXPECT_EQ(info_colour(*shell_), trayvane::C_DANGER);
}

TEST(DotIndicator, DrawsTheBoxAndTheDot) {
  struct Pixel {
    int x, y;
    const char* unselected;  // "#AARRGGBB"
    const char* selected;
  };
  const Pixel pixels[] = {
      {0, 0, "#00000000", "#00000000"},   {15, 15, "#00000000", "#00000000"}, {1, 8, "#ff888888", "#ff1a1a1a"},
      {8, 8, "#fffafafa", "#ff1a1a1a"},   {15, 8, "#00000000", "#00000000"},
  };
  const QImage images[] = {trayvane::_box(false), trayvane::_box(true)};
  for (const Pixel& p : pixels) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(images[0].pixelColor(p.x, p.y).name(QColor::HexArgb).toStdString(), p.unselected);
    EXPECT_EQ(images[1].pixelColor(p.x, p.y).name(QColor::HexArgb).toStdString(), p.selected);
  }
}

// Pictures of the window and the dialog as a user sees them, for a person to look at.
TEST_F(Window, Screenshots) {
  const QString folder = QCoreApplication::applicationDirPath() + "/screenshots";
  QDir().mkpath(folder);
  // One pair per display kind, since the runs may go at the same time.
  const QString kind = QGuiApplication::platformName() + (QSystemTrayIcon::isSystemTrayAvailable() ? "_tray" : "");
  root_->resize(800, 800);
  shell_->_set_info("同步服务已启动", true);
  QTest::qWait(50);
  shell_->_relayout_scroll_body();
  EXPECT_TRUE(root_->grab().save(folder + "/main_window_" + kind + ".png"));
  shell_->_on_set_password();
  QDialog* dlg = root_->findChild<QDialog*>();
  ASSERT_NE(dlg, nullptr);
  QTest::qWait(50);
  EXPECT_TRUE(dlg->grab().save(folder + "/password_dialog_" + kind + ".png"));
  dlg->close();
}

}  // namespace
