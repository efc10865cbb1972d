// The tray icon, its menu and the tooltip timer. Qt's tray icon lives on the main thread and
// needs no loop of its own; its menu actions still hand their work over through _ui, so
// that they run as queued calls on the main thread like every other thread's work.
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QUrl>

#include <stdexcept>

#include "addresses.h"
#include "brand_image.h"
#include "shell.h"
#include "trayvane.h"

namespace trayvane {

std::shared_ptr<QSystemTrayIcon> SyncServerTrayvane::_current_icon() const {
  std::lock_guard lock(_lock);
  return _icon;
}

bool SyncServerTrayvane::_start_tray() {
  try {
    QWidget* root = _root.load();
    if (!root) throw std::logic_error("no window");
    if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("系统托盘不可用");

    auto* menu = new QMenu(root);  // lives with the window
    QAction* show = menu->addAction(QStringLiteral("显示主界面"));
    QObject::connect(show, &QAction::triggered, root, [this] { _tray_show_window(); });
    menu->setDefaultAction(show);
    QObject::connect(menu->addAction(QStringLiteral("刷新地址")), &QAction::triggered, root,
                     [this] { _tray_refresh(); });
    QObject::connect(menu->addAction(QStringLiteral("帮助和软件协议")), &QAction::triggered, root,
                     [this] { _tray_open_help(); });
    QObject::connect(menu->addAction(QStringLiteral("退出")), &QAction::triggered, root, [this] { _tray_quit(); });

    // Released on the main thread whichever thread drops the last reference.
    std::shared_ptr<QSystemTrayIcon> icon(new QSystemTrayIcon, [](QSystemTrayIcon* i) { i->deleteLater(); });
    icon->setObjectName(QString::fromUtf8(TRAY_ICON_NAME.data(), TRAY_ICON_NAME.size()));
    icon->setIcon(QIcon(QPixmap::fromImage(_make_tray_image())));
    icon->setToolTip(QString::fromStdString(format_tray_tooltip(port, host)));
    icon->setContextMenu(menu);
    // The default item runs when the icon itself is activated.
    QObject::connect(icon.get(), &QSystemTrayIcon::activated, root, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) _tray_show_window();
    });
    {
      std::lock_guard lock(_lock);
      _icon = icon;
    }
    icon->show();
    return true;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(_lock);
      _icon.reset();
    }
    try {
      _set_info(std::string("托盘启动失败：") + e.what(), false);
    } catch (...) {
    }
    return false;
  }
}

void SyncServerTrayvane::_on_tray_failed(const std::string& message) {
  std::shared_ptr<QSystemTrayIcon> icon;
  {
    std::lock_guard lock(_lock);
    icon = std::move(_icon);
  }
  _ui([this, message] { _set_info("托盘异常退出：" + message, false); });
  _ui([this] { _show_window(); });
}

void SyncServerTrayvane::_tray_show_window() {
  _ui([this] { _show_window(); });
}

void SyncServerTrayvane::_tray_refresh() {
  _ui([this] { _refresh_addresses(); });
}

void SyncServerTrayvane::_tray_open_help() {
  std::string address = std::string(HELP_SITE_URL) + std::string(HELP_PAGE_SUFFIX);
  QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

void SyncServerTrayvane::_tray_quit() {
  _ui([this] { _quit_app(); });
}

void SyncServerTrayvane::_schedule_tooltip_refresh() {
  if (quit_requested() || !_root.load()) return;
  try {
    if (auto icon = _current_icon()) {
      // A tray host that went away ends the icon for good, as a failed tray loop would.
      if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        _on_tray_failed("系统托盘已不可用");
      } else {
        icon->setToolTip(QString::fromStdString(format_tray_tooltip(port, host)));
      }
    }
  } catch (...) {
  }
  _after(timings.tooltip_refresh_ms, [this] { _schedule_tooltip_refresh(); });
}

}  // namespace trayvane
