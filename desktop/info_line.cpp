// The information line: a rotation of texts, interrupted by coloured status bursts.
#include "info_line.h"

#include <QLabel>
#include <QString>
#include <QTimer>

#include <algorithm>

#include "shell.h"
#include "theme.h"
#include "trayvane.h"

namespace trayvane {

// The rotation starts with one help message, so the list is never empty at first.
std::vector<std::string> INFO_SCROLL_MESSAGES = {"如果有app使用的相关问题，需要获取帮助，请访问：" +
                                                 std::string(HELP_SITE_URL)};
std::optional<std::size_t> _INFO_SCROLL_NEXT_INDEX;

namespace {
constexpr const char* kNoMessage = "暂无消息";
}

void add_info_scroll_message(const std::string& message, bool front) {
  // QString::trimmed drops every Unicode white space, the ideographic space included.
  std::string text = QString::fromStdString(message).trimmed().toStdString();
  if (text.empty()) return;
  // Duplicates are compared after trimming, so adding a text again neither moves it nor resets the
  // position.
  if (std::find(INFO_SCROLL_MESSAGES.begin(), INFO_SCROLL_MESSAGES.end(), text) != INFO_SCROLL_MESSAGES.end()) return;
  if (front) {
    INFO_SCROLL_MESSAGES.insert(INFO_SCROLL_MESSAGES.begin(), text);
    // Only the next step is redirected; the running timer is untouched, so the new text appears at
    // that step, not at once.
    _INFO_SCROLL_NEXT_INDEX = 0;
  } else {
    INFO_SCROLL_MESSAGES.push_back(text);
  }
}

void SyncServerTrayvane::_tick_info_scroll() {
  // The timer that called this has fired, so its id is dropped before any early return.
  _info_scroll_after_id = nullptr;
  // During a status burst the tick does nothing; the burst's own timer resumes the rotation.
  if (!_root.load() || _info_burst_active) return;
  const std::size_t n = INFO_SCROLL_MESSAGES.size();
  if (n == 0) {
    _show_scroll_message(kNoMessage);
    return;
  }
  if (_INFO_SCROLL_NEXT_INDEX) {
    _info_scroll_index = static_cast<int>(*_INFO_SCROLL_NEXT_INDEX);
    _INFO_SCROLL_NEXT_INDEX.reset();
  }
  const int count = static_cast<int>(n);
  // The double modulo keeps the index in range even when it is negative or the list has grown;
  // index 5 with 3 messages shows entry 2, and the next index is 0.
  const int i = ((_info_scroll_index % count) + count) % count;
  _show_scroll_message(INFO_SCROLL_MESSAGES[i]);
  _info_scroll_index = (i + 1) % count;
  _info_scroll_after_id = _after(timings.info_interval_ms, [this] { _tick_info_scroll(); });
}

void SyncServerTrayvane::_show_scroll_message(const std::string& message) {
  if (!_info_var || !_info_label) return;
  _info_var->setText(QString::fromStdString(message.empty() ? kNoMessage : message));
  set_text_colour(_info_label, C_TEXT);
}

void SyncServerTrayvane::_start_info_scroll() {
  _cancel_info_scroll();
  _info_burst_active = false;
  _tick_info_scroll();
}

void SyncServerTrayvane::_set_info(const std::string& message, std::optional<bool> ok) {
  if (!_info_var || !_info_label || !_root.load()) return;
  _cancel_info_scroll();
  _info_burst_active = true;
  _info_var->setText(QString::fromStdString(message.empty() ? kNoMessage : message));
  // No verdict gives the normal colour, true the success colour and false the danger colour.
  set_text_colour(_info_label, !ok ? C_TEXT : *ok ? C_SUCCESS : C_DANGER);
  _info_scroll_after_id = _after(timings.info_interval_ms, [this] { _resume_info_scroll_after_burst(); });
}

void SyncServerTrayvane::_resume_info_scroll_after_burst() {
  _info_burst_active = false;
  _tick_info_scroll();
}

void SyncServerTrayvane::_cancel_info_scroll() {
  if (_root.load() && _info_scroll_after_id) _cancel_timer(_info_scroll_after_id);
}

}  // namespace trayvane
