// The set-password dialog: reads the current password on "LoadSyncPassword", saves on
// "SetSyncPassword", and applies both results on the main thread.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "shell.h"
#include "theme.h"

namespace trayvane {

namespace {

using nlohmann::json;

// One dialog's state, shared by its handlers and its workers' results (main thread only).
struct PasswordDialog {
  QPointer<QDialog> dlg;
  QPointer<QLineEdit> entry;
  std::string initial_pwd;

  bool open() const { return dlg && dlg->isVisible(); }
  void close() const {
    if (dlg) dlg->close();  // ends the input grab; the dialog deletes itself
  }
};

// The answer's "success" as a truth value: true, a non-zero number, a non-empty text, array
// or object; false, null, zero, empty or missing give false.
bool truthy(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

}  // namespace

void SyncServerTrayvane::_on_set_password() {
  QWidget* root = _root.load();
  if (!root) throw std::logic_error("the main window does not exist");
  auto state = std::make_shared<PasswordDialog>();

  auto* dlg = new QDialog(root);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setObjectName("dialog");
  dlg->setWindowTitle(QStringLiteral("设置密码"));
  dlg->setWindowModality(Qt::ApplicationModal);
  state->dlg = dlg;

  auto* frame = new QVBoxLayout(dlg);
  frame->setContentsMargins(20, 16, 20, 16);
  frame->setSpacing(0);
  frame->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  auto* explanation = new QLabel(QStringLiteral("设置与客户端同步时使用的访问密码。留空表示不校验。"));
  explanation->setFont(qfont(FONT_UI));
  set_text_colour(explanation, C_TEXT);
  // Wrapped at 360 pixels: one line when it fits, never wider.
  explanation->setWordWrap(true);
  explanation->setFixedWidth(std::min(360, explanation->fontMetrics().horizontalAdvance(explanation->text()) + 2));
  frame->addWidget(explanation, 0, Qt::AlignLeft);

  std::optional<std::string> cached;
  {
    std::lock_guard lock(_lock);
    cached = _sync_password;
  }
  state->initial_pwd = cached.value_or("");
  auto* entry = new QLineEdit(QString::fromStdString(state->initial_pwd));
  entry->setEchoMode(QLineEdit::Password);
  entry->setMinimumWidth(entry->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 36 + 12);
  state->entry = entry;
  frame->addSpacing(10);
  frame->addWidget(entry);
  frame->addSpacing(14);

  auto close_dlg = [state] { state->close(); };
  auto save = [this, state] {
    if (!state->entry) return;
    std::string new_pwd = state->entry->text().toStdString();
    _set_info("正在保存同步密码…");
    _start_worker("SetSyncPassword", [this, state, new_pwd] {
      // A call that fails without an answer ends the worker here, quietly.
      json data = _local_api("/api/system/sync_password", "POST", json{{"password", new_pwd}});
      _ui([this, state, new_pwd, data] {
        const bool ok = truthy(data, "success");
        std::string message = ok ? "同步密码已保存" : "保存失败";
        if (auto it = data.find("message"); it != data.end() && it->is_string() && !it->get<std::string>().empty())
          message = it->get<std::string>();
        if (ok) {
          auto password = data.find("password");
          {
            std::lock_guard lock(_lock);
            _sync_password = password != data.end() && password->is_string() ? password->get<std::string>() : new_pwd;
          }
          if (state->open()) state->close();
        }
        _set_info(message, ok);
      });
    });
  };

  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addStretch(1);
  auto* save_button = new QPushButton(QStringLiteral("保存"));
  set_named_style(save_button, "Accent");
  auto* cancel_button = new QPushButton(QStringLiteral("取消"));
  set_named_style(cancel_button, "Ghost");
  for (QPushButton* b : {save_button, cancel_button}) {
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
  }
  row->addWidget(save_button);
  row->addSpacing(8);
  row->addWidget(cancel_button);
  frame->addLayout(row);
  QObject::connect(save_button, &QPushButton::clicked, dlg, [save] { _guarded(save); });
  QObject::connect(cancel_button, &QPushButton::clicked, dlg, close_dlg);
  // Keys act whichever of the dialog's widgets has the focus.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter})
    QObject::connect(new QShortcut(QKeySequence(key), dlg), &QShortcut::activated, dlg, [save] { _guarded(save); });
  QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), dlg), &QShortcut::activated, dlg, close_dlg);

  // Centred over the main window's client area, never beyond its left or top edge.
  dlg->adjustSize();
  QRect area = root->geometry();
  dlg->move(area.x() + std::max(0, (area.width() - dlg->width()) / 2),
            area.y() + std::max(0, (area.height() - dlg->height()) / 2));
  dlg->show();
  entry->setFocus();
  entry->end(false);

  _start_worker("LoadSyncPassword", [this, state] {
    std::string pwd = _fetch_sync_password();
    {
      std::lock_guard lock(_lock);
      _sync_password = pwd;
    }
    _ui([state, pwd] {
      // A closed dialog is left alone; text the user changed is never overwritten.
      if (!state->open() || !state->entry) return;
      if (state->entry->text().toStdString() != state->initial_pwd) return;
      state->entry->setText(QString::fromStdString(pwd));
      state->entry->end(false);
    });
  });
}

}  // namespace trayvane
