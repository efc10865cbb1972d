// The window's look: icons, style, named styles, the dot indicator and the card panel.
#include "theme.h"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "brand_image.h"
#include "shell.h"

namespace trayvane {

QFont qfont(const FontStyle& style) {
  QFont font(QString::fromUtf8(style.family));
  font.setPointSize(style.points);
  font.setBold(style.bold);
  return font;
}

namespace {

// Renders a FontStyle as style-sheet declarations for the {FONT_*} placeholders; FONT_UI_SM, for
// example, gives family 'Microsoft YaHei UI', size 9pt, weight normal.
QString css_font(const FontStyle& style) {
  return QString("font-family: '%1'; font-size: %2pt; font-weight: %3;")
      .arg(QString::fromUtf8(style.family))
      .arg(style.points)
      .arg(style.bold ? "bold" : "normal");
}

}  // namespace

// Buttons pick their rule from the tv property that set_named_style sets, and the #name selectors
// match a widget's objectName.
QString style_sheet() {
  // Buttons: "hover" plays the part of the pointer-over ("active") state.
  QString sheet = QStringLiteral(
      "QWidget#root, QFrame#band, QDialog#dialog { background: {C_BG}; }"
      "QFrame#header { background: {C_HEADER}; }"
      "QFrame#rule, QFrame#card_edge { background: {C_BORDER}; }"
      "QFrame#card { background: {C_SURFACE}; }"
      "QLabel#badge { color: {C_SUCCESS}; background: {C_SUCCESS_BG}; padding: 4px 10px; {FONT_UI_BOLD} }"
      "QPushButton { border: 0; }"
      "QPushButton[tv=\"Accent\"] { background: {C_ACCENT}; color: #FFFFFF; padding: 6px 12px; {FONT_UI_BOLD} }"
      "QPushButton[tv=\"Accent\"]:hover, QPushButton[tv=\"Accent\"]:pressed { background: {C_ACCENT_HOVER}; }"
      "QPushButton[tv=\"Accent\"]:disabled { background: #A8A8A8; color: #F0F0F0; }"
      "QPushButton[tv=\"Secondary\"] { background: #EEEEEE; color: {C_TEXT}; padding: 6px 12px; {FONT_UI} }"
      "QPushButton[tv=\"Secondary\"]:hover, QPushButton[tv=\"Secondary\"]:pressed { background: #E0E0E0; }"
      "QPushButton[tv=\"Ghost\"] { background: {C_BG}; color: {C_MUTED}; padding: 4px 10px; {FONT_UI_SM} }"
      "QPushButton[tv=\"Ghost\"]:hover, QPushButton[tv=\"Ghost\"]:pressed { background: #E2E8F0; }"
      "QLineEdit { background: #FAFAFA; color: {C_TEXT}; border: 1px solid {C_BORDER}; padding: 5px; {FONT_UI} }"
      "QLineEdit:focus { border-color: {C_ACCENT}; }"
      "QPlainTextEdit#addr_box { background: #FAFAFA; color: {C_TEXT}; border: 1px solid {C_BORDER}; padding: 0 4px; }");
  // The closing brace keeps each placeholder distinct, so {FONT_UI} never matches inside
  // {FONT_UI_BOLD}, nor {C_ACCENT} inside {C_ACCENT_HOVER}, and the order of replacement does not
  // matter.
  const std::pair<const char*, QString> values[] = {
      {"{C_BG}", C_BG}, {"{C_HEADER}", C_HEADER}, {"{C_BORDER}", C_BORDER}, {"{C_SURFACE}", C_SURFACE},
      {"{C_SUCCESS}", C_SUCCESS}, {"{C_SUCCESS_BG}", C_SUCCESS_BG}, {"{C_ACCENT}", C_ACCENT},
      {"{C_ACCENT_HOVER}", C_ACCENT_HOVER}, {"{C_TEXT}", C_TEXT}, {"{C_MUTED}", C_MUTED},
      {"{FONT_UI_BOLD}", css_font(FONT_UI_BOLD)}, {"{FONT_UI_SM}", css_font(FONT_UI_SM)}, {"{FONT_UI}", css_font(FONT_UI)}};
  // replace changes every occurrence; a placeholder missing from this table would stay in the
  // sheet as written.
  for (const auto& [name, value] : values) sheet.replace(QLatin1String(name), value);
  return sheet;
}

// Only the names Accent, Secondary and Ghost have button rules; any other name leaves the plain
// QPushButton rule.
void set_named_style(QWidget* widget, const char* name) { widget->setProperty("tv", QString::fromUtf8(name)); }

// Both roles are set, so labels, which use WindowText, and text entries, which use Text, take the
// colour.
void set_text_colour(QWidget* widget, const char* colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, QColor(colour));
  palette.setColor(QPalette::Text, QColor(colour));
  widget->setPalette(palette);
}

// The transparent ARGB fill keeps the corners outside the rounded square see-through over any
// background.
QImage _box(bool selected) {
  const int size = 16, pad = 1;
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 1-pixel outline runs through the middle of the edge pixels 1 and 14.
  QRectF square(pad + 0.5, pad + 0.5, size - 2 * pad - 1, size - 2 * pad - 1);
  painter.setPen(QPen(QColor(selected ? "#1A1A1A" : "#888888"), 1));
  painter.setBrush(QColor("#FAFAFA"));
  painter.drawRoundedRect(square, 3, 3);
  if (selected) {
    // With size 16, c is 8, so the dot's rectangle starts at (5, 5).
    const int c = size / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#1A1A1A"));
    painter.drawEllipse(QRectF(c - 3, c - 3, 7, 7));  // pixels c-3 .. c+3
  }
  return image;
}

// The box does not own the pixmaps, which must outlive it; the shell keeps them in _photos. A null
// pixmap means no indicator is drawn for that state.
DotCheckBox::DotCheckBox(const QString& text, const QPixmap* unselected, const QPixmap* selected, QWidget* parent)
    : QCheckBox(text, parent), unselected_(unselected), selected_(selected) {
  setFont(qfont(FONT_UI));
  setCursor(Qt::PointingHandCursor);
}

namespace {
// paintEvent and sizeHint share these sizes: a 2-pixel pad, the 16-pixel indicator and a 6-pixel
// gap before the label.
constexpr int kDotPad = 2, kDotSize = 16, kDotGap = 6;
}

// With a font 19 pixels high, the height is max(16, 21) + 4 = 25 and the width is the text's
// advance plus 30.
QSize DotCheckBox::sizeHint() const {
  QFontMetrics fm(font());
  int h = std::max(kDotSize, fm.height() + 2) + 2 * kDotPad;
  return {kDotPad + kDotSize + kDotGap + fm.horizontalAdvance(text()) + 4 + kDotPad, h};
}

// The whole widget, label included, takes clicks.
bool DotCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

// Draws everything itself without calling the base class, so neither the style's indicator nor its
// hover background appears; the fill keeps the card colour.
void DotCheckBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(C_SURFACE));
  const QPixmap* image = isChecked() ? selected_ : unselected_;
  // Centres the indicator vertically: a height of 25 gives y = 4.
  int y = (height() - kDotSize) / 2;
  if (image) painter.drawPixmap(kDotPad, y, *image);
  QRect label(kDotPad + kDotSize + kDotGap, 0, width() - (kDotPad + kDotSize + kDotGap), height());
  painter.setPen(QColor(C_TEXT));
  painter.setFont(font());
  // The measured text rectangle, not the whole label area, sizes the focus ring below.
  QRect text_rect = painter.boundingRect(label, Qt::AlignLeft | Qt::AlignVCenter, text());
  painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, text());
  if (hasFocus()) {
    // The focus ring surrounds the label only.
    QStyleOptionFocusRect ring;
    ring.initFrom(this);
    ring.rect = text_rect.adjusted(-2, -1, 2, 1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &ring, &painter, this);
  }
}

// --- the shell object's theme steps ------------------------------------------------

void SyncServerTrayvane::_apply_window_icon(QWidget* root) {
  // The two steps are independent: if the icon file fails, _icon_path stays unset and the photo
  // icons are still tried.
  try {
    std::filesystem::path path = _ensure_app_icon_file();
    _icon_path = path.string();
    root->setWindowIcon(QIcon(QString::fromStdString(path.string())));
  } catch (...) {
    // The window goes without the icon file.
  }
  try {
    // The photos are gathered locally, so a failed size drops the whole set before any reaches
    // _photos or the application icon.
    std::vector<std::unique_ptr<QPixmap>> made;
    for (int size : TASKBAR_PHOTO_SIZES) {
      made.push_back(std::make_unique<QPixmap>(QPixmap::fromImage(_load_brand_image(size))));
      // Any null image ends the method: no photo icon is installed and _tk_icon_photo stays null.
      if (made.back()->isNull()) return;
    }
    QIcon icon;
    for (auto& photo : made) icon.addPixmap(*photo);
    // TASKBAR_PHOTO_SIZES starts at 256, so this is the largest; moving the unique_ptr into
    // _photos keeps the same QPixmap, so the pointer stays valid.
    _tk_icon_photo = made.front().get();
    for (auto& photo : made) _photos.push_back(std::move(photo));
    // Every window made later (the password dialog) shows them too.
    QApplication::setWindowIcon(icon);
  } catch (...) {
    // No photo icons.
  }
}

void SyncServerTrayvane::_setup_styles(QWidget* root) {
  // Fusion is Qt's nearest to the flat "clam" theme; without it the default style stays.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  // Records whichever style is in force, Fusion or the platform default.
  _style = QApplication::style();
  // The default of every widget: background, text colour and font.
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, QColor(C_BG));
  palette.setColor(QPalette::WindowText, QColor(C_TEXT));
  palette.setColor(QPalette::Text, QColor(C_TEXT));
  palette.setColor(QPalette::ButtonText, QColor(C_TEXT));
  // A palette and font set on root pass on to child widgets that set none of their own.
  root->setPalette(palette);
  root->setFont(qfont(FONT_UI));
  root->setStyleSheet(style_sheet());
  _setup_dot_checkbutton_style();
}

// The two raw pointers stay valid because _photos owns the pixmaps; another call adds two more
// images and repoints the fields.
void SyncServerTrayvane::_setup_dot_checkbutton_style() {
  auto unselected = std::make_unique<QPixmap>(QPixmap::fromImage(_box(false)));
  auto selected = std::make_unique<QPixmap>(QPixmap::fromImage(_box(true)));
  _dot_unselected = unselected.get();
  _dot_selected = selected.get();
  _photos.push_back(std::move(unselected));
  _photos.push_back(std::move(selected));
}

// The edge frame, painted C_BORDER, shows through the one-pixel margin around the C_SURFACE
// surface, which draws the border without a style-sheet border rule. A gap of zero or less adds no
// spacing.
QWidget* SyncServerTrayvane::_card(QVBoxLayout* parent, int gap_above, int gap_below) {
  auto* edge = new QFrame;
  edge->setObjectName("card_edge");
  auto* edge_layout = new QVBoxLayout(edge);
  edge_layout->setContentsMargins(1, 1, 1, 1);  // one pixel of the border colour on each side
  edge_layout->setSpacing(0);
  auto* surface = new QFrame;
  surface->setObjectName("card");
  edge_layout->addWidget(surface);
  if (gap_above > 0) parent->addSpacing(gap_above);
  parent->addWidget(edge);
  if (gap_below > 0) parent->addSpacing(gap_below);
  return surface;
}

}  // namespace trayvane
