// The main window: its layout, the scroll body, and showing, hiding and the window's
// actions. Main thread only.
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <stdexcept>

#include "addresses.h"
#include "autostart.h"
#include "brand_image.h"
#include "info_line.h"
#include "shell.h"
#include "theme.h"
#include "trayvane.h"
#include "version.h"

namespace trayvane {

namespace {

// The root window: its close box hands over to the shell instead of closing.
class MainWindow : public QWidget {
 public:
  // The object name "root" and WA_StyledBackground let the style sheet paint this plain QWidget's
  // background by name.
  explicit MainWindow(std::function<void()> on_close) : on_close_(std::move(on_close)) {
    setObjectName("root");
    setAttribute(Qt::WA_StyledBackground);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event keeps the window alive; the handler passed in by _build_ui hides it to
    // the tray instead.
    event->ignore();
    SyncServerTrayvane::_guarded(on_close_);
  }

 private:
  std::function<void()> on_close_;
};

// Calls a handler on size changes (and, for the body, on layout requests) of one widget.
class ResizeWatch : public QObject {
 public:
  ResizeWatch(QObject* parent, std::function<void(QObject*, QEvent*)> handler)
      : QObject(parent), handler_(std::move(handler)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)
      SyncServerTrayvane::_guarded([&] { handler_(watched, event); });
    // Always false, so the watched widget still gets every event; only Resize and LayoutRequest
    // reach the handler.
    return false;
  }

 private:
  std::function<void(QObject*, QEvent*)> handler_;
};

// The application-wide wheel binding: every wheel event of every window reaches the
// handler once (also while it travels up to parents); the event itself goes on.
class WheelBinding : public QObject {
 public:
  WheelBinding(QObject* parent, std::function<void(int)> handler) : QObject(parent), handler_(std::move(handler)) {}

 protected:
  // Installed on the application, this filter sees one wheel event again for each parent it
  // propagates to; timestamp, vertical delta and position identify it, so a wheel over a label
  // inside a card calls the handler for the label only. Two distinct events with equal keys would
  // also count once.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    Key key{wheel->timestamp(), wheel->angleDelta().y(), wheel->globalPosition()};
    if (seen_ && key == last_) return false;
    seen_ = true;
    last_ = key;
    SyncServerTrayvane::_guarded([&] { handler_(key.delta); });
    return false;
  }

 private:
  struct Key {
    quint64 time;
    int delta;
    QPointF where;
    bool operator==(const Key&) const = default;
  };
  std::function<void(int)> handler_;
  // Without this flag a first event with time 0, delta 0 at the origin would match the
  // zero-initialised key and be dropped.
  bool seen_ = false;
  Key last_{};
};

// Keeps wheel events away from the scroll area's own scrolling: the binding above scrolls.
class SwallowWheel : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning true stops the scroll area from scrolling a second time; application filters run
  // before these, so WheelBinding has already seen the event.
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Wheel; }
};

QLabel* label(const QString& text, const FontStyle& font, const char* colour) {
  auto* l = new QLabel(text);
  l->setFont(qfont(font));
  set_text_colour(l, colour);
  return l;
}

QPushButton* button(const QString& text, const char* style, std::function<void()> command) {
  auto* b = new QPushButton(text);
  set_named_style(b, style);
  b->setCursor(Qt::PointingHandCursor);
  // With autoDefault off, pressing Enter in the window presses no button.
  b->setAutoDefault(false);
  // The button is the connection's context, so the connection ends with the button.
  QObject::connect(b, &QPushButton::clicked, b, [command = std::move(command)] {
    SyncServerTrayvane::_guarded(command);
  });
  return b;
}

QFrame* frame(const char* name) {
  auto* f = new QFrame;
  f->setObjectName(name);
  return f;
}

// {"a", "b"} gives "a\nb" and an empty list gives ""; a leading empty line is dropped, since {"",
// "b"} gives "b".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

}  // namespace

void SyncServerTrayvane::_build_ui() {
  auto* root = new MainWindow([this] { _hide_to_tray(); });
  _root.store(root);
  root->setWindowTitle(QString::fromStdString(std::string(APP_DISPLAY_NAME) + " v" + get_buildstamp()));
  // The window opens at its maximum size and can only shrink, down to 480 by 480.
  root->resize(800, 800);
  root->setMinimumSize(480, 480);
  root->setMaximumSize(800, 800);
  // Qt sizes fonts in points by the screen's resolution itself: no scaling step is needed.
  _apply_window_icon(root);
  _setup_styles(root);

  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Header band: brand image, title and subtitle, the running badge.
  QFrame* header = frame("header");
  auto* header_inner = new QHBoxLayout(header);
  header_inner->setContentsMargins(16, 12, 16, 12);
  header_inner->setSpacing(0);
  // If loading fails or yields a null pixmap, the header keeps neither the image nor its spacing;
  // _photos owns the pixmap that _header_icon_photo points to.
  try {
    auto photo = std::make_unique<QPixmap>(QPixmap::fromImage(_load_brand_image(40)));
    if (!photo->isNull()) {
      _header_icon_photo = photo.get();
      _photos.push_back(std::move(photo));
      auto* image = new QLabel;
      image->setPixmap(*_header_icon_photo);
      header_inner->addWidget(image);
      header_inner->addSpacing(10);
    }
  } catch (...) {
    // The header goes without the image.
  }
  auto* title_col = new QVBoxLayout;
  title_col->setSpacing(0);
  title_col->addWidget(label(QStringLiteral("Quillmere"), FONT_TITLE, C_TEXT));
  title_col->addSpacing(2);
  title_col->addWidget(label(QStringLiteral("同步服务器 · 本地运行中"), FONT_UI_SM, C_MUTED));
  header_inner->addLayout(title_col);
  header_inner->addStretch(1);
  _run_badge = new QLabel(QStringLiteral("● 运行中"));
  _run_badge->setObjectName("badge");
  header_inner->addWidget(_run_badge, 0, Qt::AlignVCenter);
  outer->addWidget(header);
  QFrame* rule = frame("rule");
  rule->setFixedHeight(1);
  outer->addWidget(rule);

  // The scrolling body: its width always follows the view; its height is its own.
  auto* canvas = new QScrollArea;
  canvas->setObjectName("band");
  canvas->setFrameShape(QFrame::NoFrame);
  // The scroll area does not size the body itself; _fit_body_width sets its width from the
  // viewport and its height from its own layout.
  canvas->setWidgetResizable(false);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->viewport()->setObjectName("band");
  canvas->viewport()->setAutoFillBackground(false);
  QFrame* body = frame("band");
  canvas->setWidget(body);
  outer->addWidget(canvas, 1);
  _scroll_canvas = canvas;
  _scroll_bar = canvas->verticalScrollBar();
  _body_window = body;
  _scroll_needed = false;

  // Widths below 50, as before the first show, are ignored; the height comes from heightForWidth
  // when the layout wraps text, else from the size hint, and never goes below the minimum size
  // hint.
  _fit_body_width = [this, body](int width) {
    if (width < 50) return;
    int height = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    body->resize(width, std::max(height, body->minimumSizeHint().height()));
  };
  // The two-pixel slack keeps the bar hidden for near fits: content 502 high in a 500-high view
  // needs none, 503 does. When the bar goes away the position returns to 0, so no part of the
  // content stays scrolled off.
  _sync_scrollbars = [this, canvas, body] {
    int content_h = body->height();
    int view_h = std::max(1, canvas->viewport()->height());
    bool need = content_h > view_h + 2;
    _scroll_needed = need;
    if (need) {
      if (canvas->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOn)
        canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
      if (canvas->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
        canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      canvas->verticalScrollBar()->setValue(0);
    }
  };
  // Together with the viewport watch this forms a chain: viewport resize refits the body, the
  // body's resize resyncs the bar, and showing the bar narrows the viewport, which refits again.
  body->installEventFilter(new ResizeWatch(body, [this, body](QObject*, QEvent* event) {
    // A change of the content's natural height refits the body; a size change resyncs.
    if (event->type() == QEvent::LayoutRequest) _fit_body_width(body->width());
    else _sync_scrollbars();
  }));
  canvas->viewport()->installEventFilter(new ResizeWatch(canvas, [this, canvas](QObject*, QEvent* event) {
    if (event->type() != QEvent::Resize) return;
    _fit_body_width(canvas->viewport()->width());
    _sync_scrollbars();
  }));
  auto on_mousewheel = [this, canvas](int delta) {
    if (!_scroll_needed) return;
    // One notch is 120, truncated toward zero: delta 120 gives -1 step (up), -240 gives 2 steps
    // down, and a high-resolution 60 gives 0, no movement.
    int units = static_cast<int>(std::trunc(-delta / 120.0));
    QScrollBar* bar = canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
  };
  // Parented to the root window, so it lives as long as the window; on qApp it catches wheels over
  // any child, the address box included.
  _wheel_binding = new WheelBinding(root, on_mousewheel);
  qApp->installEventFilter(_wheel_binding);
  canvas->viewport()->installEventFilter(new SwallowWheel(canvas));
  canvas->verticalScrollBar()->installEventFilter(new SwallowWheel(canvas));

  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(16, 12, 16, 12);
  QFrame* content = frame("band");
  body_layout->addWidget(content);
  _content = content;
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->setSpacing(0);

  // Address card.
  QWidget* addr_card = _card(content_layout, 0, 10);
  auto* addr_pad = new QVBoxLayout(addr_card);
  addr_pad->setContentsMargins(12, 10, 12, 10);
  addr_pad->setSpacing(0);
  auto* addr_head = new QHBoxLayout;
  addr_head->addWidget(label(QStringLiteral("绑定地址"), FONT_HEAD, C_TEXT));
  addr_head->addStretch(1);
  addr_head->addWidget(button(QStringLiteral("设置密码"), "Ghost", [this] { _on_set_password(); }));
  addr_head->addSpacing(8);
  addr_head->addWidget(button(QStringLiteral("刷新"), "Ghost", [this] { _refresh_addresses(); }));
  addr_pad->addLayout(addr_head);
  addr_pad->addSpacing(2);
  addr_pad->addWidget(label(QStringLiteral("客户端可通过以下地址访问同步服务"), FONT_UI_SM, C_MUTED));
  addr_pad->addSpacing(6);
  _addr_var = joined_lines(format_bind_lines(port, host));
  auto* addr_box = new QPlainTextEdit;
  addr_box->setObjectName("addr_box");
  addr_box->setFont(qfont(FONT_MONO));
  addr_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  addr_box->setWordWrapMode(QTextOption::WrapAnywhere);
  addr_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  addr_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  addr_box->document()->setDocumentMargin(6);  // with the style's 4-pixel side padding: 10 x 6
  addr_box->setPlainText(QString::fromStdString(*_addr_var));
  addr_box->setReadOnly(true);
  // Three lines high, whatever the number of addresses; the width comes from the card.
  addr_box->setFixedHeight(QFontMetrics(addr_box->font()).lineSpacing() * 3 + 2 * 6 + 2 + 4);
  // A minimum width of 1 lets long addresses wrap anywhere instead of widening the card.
  addr_box->setMinimumWidth(1);
  addr_pad->addWidget(addr_box);
  _addr_box = addr_box;

  // Autostart card.
  QWidget* set_card = _card(content_layout, 0, 10);
  auto* set_pad = new QVBoxLayout(set_card);
  set_pad->setContentsMargins(12, 10, 12, 10);
  auto* autostart = new DotCheckBox(QStringLiteral("开机自动启动同步服务器"), _dot_unselected, _dot_selected);
  // The initial state is read from the autostart setting each time the window is built.
  autostart->setChecked(is_autostart_enabled());
  // clicked fires only for user clicks, not for setChecked, so the rollback in
  // _on_autostart_toggle does not rerun the handler.
  QObject::connect(autostart, &QCheckBox::clicked, autostart, [this] { _guarded([this] { _on_autostart_toggle(); }); });
  set_pad->addWidget(autostart, 0, Qt::AlignLeft);
  _autostart_var = autostart;

  // Information card.
  QWidget* info_card = _card(content_layout, 0, 4);
  auto* info_pad = new QVBoxLayout(info_card);
  info_pad->setContentsMargins(12, 10, 12, 10);
  auto* info_row = new QHBoxLayout;
  info_row->setSpacing(0);
  info_row->addWidget(label(QStringLiteral("信息："), FONT_UI_BOLD, C_TEXT), 0, Qt::AlignTop);
  // An empty message list shows the fallback text instead.
  const std::string first_msg = INFO_SCROLL_MESSAGES.empty() ? "暂无消息" : INFO_SCROLL_MESSAGES.front();
  QLabel* info_label = label(QString::fromStdString(first_msg), FONT_UI_INFO, C_TEXT);
  info_label->setWordWrap(true);
  // Statuses carry server and peer text: never rendered as markup.
  info_label->setTextFormat(Qt::PlainText);
  info_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  info_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // This width holds until the first resize of the content recomputes it.
  info_label->setMaximumWidth(500);
  info_row->addWidget(info_label, 1, Qt::AlignTop);
  // Width past the label's wrap length stays at the row's end.
  info_row->addStretch(0);
  info_pad->addLayout(info_row);
  _info_var = info_label;
  _info_label = info_label;

  // Footer.
  QFrame* footer = frame("band");
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(16, 4, 16, 12);
  footer_layout->addWidget(button(QStringLiteral("隐藏到托盘"), "Secondary", [this] { _hide_to_tray(); }));
  footer_layout->addStretch(1);
  footer_layout->addWidget(button(QStringLiteral("退出"), "Ghost", [this] { _quit_app(); }));
  outer->addWidget(footer);

  // The information line wraps 96 pixels inside the content's width, never below 160.
  content->installEventFilter(new ResizeWatch(content, [this, content](QObject*, QEvent* event) {
    if (event->type() != QEvent::Resize) return;
    // With content 600 wide, w is 552 and the label wraps at 504; with content 200 wide, w stays
    // 200 and 152 is raised to the floor of 160.
    int w = std::max(200, content->width() - 48);
    try {
      _info_label->setMaximumWidth(std::max(160, w - 48));
    } catch (...) {
    }
  }));

  _schedule_tooltip_refresh();
  // Two delayed relayouts refit the body once the window's geometry has settled.
  _after(timings.relayout_first_ms, [this] { _relayout_scroll_body(); });
  _after(timings.relayout_second_ms, [this] { _relayout_scroll_body(); });
  _start_info_scroll();
}

// --- showing, hiding and actions ----------------------------------------------------------

void SyncServerTrayvane::_show_window() {
  QWidget* root = _root.load();
  // Throws when _build_ui has not stored the window yet.
  if (!root) throw std::logic_error("the main window does not exist");
  _cancel_auto_hide();
  // The addresses and tooltip are recomputed on every show, so the box shows current values.
  _refresh_addresses();
  // showNormal also restores a minimised window; raise and activateWindow bring it to the front.
  root->showNormal();
  root->raise();
  root->activateWindow();
  // The relayouts run once queued events are handled and again 100 ms later, after the shown
  // window has its final size.
  _after(0, [this] { _relayout_scroll_body(); });
  _after(100, [this] { _relayout_scroll_body(); });
}

void SyncServerTrayvane::_hide_to_tray() {
  QWidget* root = _root.load();
  if (!root) throw std::logic_error("the main window does not exist");
  // Without a tray icon a hidden window could not be brought back, so it stays shown and the
  // information line points to the quit button; errors from showing are swallowed.
  if (!_current_icon()) {
    _cancel_auto_hide();
    _set_info("托盘不可用，请使用窗口底部的「退出」关闭程序", false);
    try {
      _show_window();
    } catch (...) {
    }
    return;
  }
  root->hide();
  _set_info("已隐藏到托盘，可在托盘图标上右键退出", true);
}

void SyncServerTrayvane::_refresh_addresses() {
  std::string text = joined_lines(format_bind_lines(port, host));
  _addr_var = text;
  if (_addr_box) {
    _addr_box->setReadOnly(false);
    _addr_box->setPlainText(QString::fromStdString(text));
    _addr_box->setReadOnly(true);
  }
  // The tooltip is updated only while a tray icon exists.
  if (auto icon = _current_icon()) icon->setToolTip(QString::fromStdString(format_tray_tooltip(port, host)));
}

void SyncServerTrayvane::_relayout_scroll_body() {
  // Does nothing before _build_ui has set up the canvas and the fit callback.
  if (!_scroll_canvas || !_fit_body_width) return;
  try {
    // Handling pending LayoutRequest events first makes the layouts compute their sizes before the
    // body is fitted to the viewport.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    _fit_body_width(_scroll_canvas->viewport()->width());
    if (_sync_scrollbars) _sync_scrollbars();
  } catch (...) {
  }
}

void SyncServerTrayvane::_on_autostart_toggle() {
  if (!_autostart_var) throw std::logic_error("the autostart switch does not exist");
  // The box has already changed state when clicked fires, so this is the state the user asked for.
  const bool enabled = _autostart_var->isChecked();
  try {
    set_autostart_enabled(enabled);
  } catch (const platform::RegistryError& e) {  // the registry's own (operating-system) error
    // On a registry error the box is set back to what the registry actually holds; other
    // exceptions go up to the caller.
    _autostart_var->setChecked(is_autostart_enabled());
    _set_info(std::string("设置自启动失败：") + e.what(), false);
    return;
  }
  _set_info(enabled ? "已开启开机自动启动" : "已关闭开机自动启动", true);
}

}  // namespace trayvane
