// The desktop shell library `trayvane`: the Windows process around the server. Loading it
// creates nothing (no window, thread, timer, file, mutex or registry entry); every
// operation does its work when it is called.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace trayvane {

// Caption of the window and of the message boxes, first line of the tray tooltip.
inline constexpr std::string_view APP_DISPLAY_NAME = "Quillmere 同步服务器";
// The help site; the tray's help item opens it followed by HELP_PAGE_SUFFIX.
inline constexpr std::string_view HELP_SITE_URL = "https://quillmere.app";
inline constexpr std::string_view HELP_PAGE_SUFFIX = "/help?software=quillmere";

// Process identity: the single-instance mutex (session namespace) and the taskbar id.
inline constexpr std::string_view _SINGLE_INSTANCE_MUTEX_NAME = "Local\\QuillmereSyncServer_SingleInstance";
inline constexpr std::string_view APP_USER_MODEL_ID = "Quillmere.SyncServer";

// The tray icon's name; its tooltip holds at most TRAY_TOOLTIP_MAX code points.
inline constexpr std::string_view TRAY_ICON_NAME = "quillmere_sync";
inline constexpr std::size_t TRAY_TOOLTIP_MAX = 127;

// Autostart: one value under the current user's Run key, which is never created.
inline constexpr std::string_view AUTOSTART_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view AUTOSTART_REG_VALUE = "QuillmereSyncServer";
inline constexpr std::string_view LEGACY_AUTOSTART_REG_VALUE = "DovecrestSyncServer";

// Brand image and the icon file written into the user's temporary folder.
inline constexpr std::string_view BRAND_IMAGE_FILE = "icon.png";
inline constexpr std::string_view APP_ICON_FILE = "quillmere_server_taskbar.ico";
inline constexpr std::array<int, 7> _ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};

// Version text when no source gives one.
inline constexpr std::string_view DEFAULT_VERSION = "0.0.0";

// The public address the route probe connects a UDP socket to (nothing is sent), to learn
// the local outbound address. A setting: tests point it at a loopback address.
extern std::string ROUTE_PROBE_ADDRESS;

}  // namespace trayvane
