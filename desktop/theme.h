// The look of the desktop window: palette, fonts, named widget styles, the drawn dot
// indicator of the autostart switch. The window, the information line and the password
// dialog use these and define no colours or fonts of their own.
#pragma once

#include <QCheckBox>
#include <QFont>
#include <QImage>

#include <array>

namespace trayvane {

inline constexpr const char* C_BG = "#F5F6F8";
inline constexpr const char* C_SURFACE = "#FFFFFF";
inline constexpr const char* C_BORDER = "#E2E5EA";
inline constexpr const char* C_TEXT = "#1A1A1A";
inline constexpr const char* C_MUTED = "#666666";
inline constexpr const char* C_ACCENT = "#2F5FA8";
inline constexpr const char* C_ACCENT_HOVER = "#274F8F";
inline constexpr const char* C_SUCCESS = "#1B8A5A";
inline constexpr const char* C_SUCCESS_BG = "#E6F6EE";
inline constexpr const char* C_DANGER = "#C0392B";
inline constexpr const char* C_HEADER = "#FFFFFF";

struct FontStyle {
  const char* family;
  int points;
  bool bold;
};
inline constexpr FontStyle FONT_UI{"Microsoft YaHei UI", 10, false};
inline constexpr FontStyle FONT_UI_SM{"Microsoft YaHei UI", 9, false};
inline constexpr FontStyle FONT_UI_BOLD{"Microsoft YaHei UI", 10, true};
inline constexpr FontStyle FONT_UI_INFO{"Microsoft YaHei UI", 10, false};
inline constexpr FontStyle FONT_HEAD{"Microsoft YaHei UI", 11, true};
inline constexpr FontStyle FONT_TITLE{"Microsoft YaHei UI", 14, true};
inline constexpr FontStyle FONT_MONO{"Consolas", 10, false};

// Sizes of the window's photo icons, largest first.
inline constexpr std::array<int, 5> TASKBAR_PHOTO_SIZES = {256, 128, 64, 48, 32};

// The font; where the family is missing, the system's substitution applies.
QFont qfont(const FontStyle& style);

// The named styles ("Accent", "Secondary", "Ghost" buttons; the entry; cards, header,
// badge) as one style sheet for the main window and the windows it owns.
QString style_sheet();

// Marks a widget for one of the named styles of style_sheet().
void set_named_style(QWidget* widget, const char* name);

// Sets a label's (or any widget's) text colour.
void set_text_colour(QWidget* widget, const char* colour);

// The 16 x 16 indicator of the dot check box: a rounded square (outline #1A1A1A when
// selected, #888888 when not, filled #FAFAFA) with a 7-pixel dot when selected; the rest
// transparent.
QImage _box(bool selected);

// A check box that draws the indicator images in place of the style's own, with the label
// to its right; the background stays the surface colour under the pointer.
class DotCheckBox : public QCheckBox {
 public:
  DotCheckBox(const QString& text, const QPixmap* unselected, const QPixmap* selected, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  const QPixmap* unselected_;
  const QPixmap* selected_;
};

}  // namespace trayvane
