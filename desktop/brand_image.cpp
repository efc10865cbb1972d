/*
 * Produces the brand picture both as a QImage and as a Windows icon file. The image comes from the
 * first existing icon.png among fixed candidate folders, converted to RGBA8888 and Lanczos-resized
 * when its size differs. Any read failure falls back to a drawn blue rounded square. The icon file
 * packs one PNG per entry of _ICON_SIZES behind an ICO header and directory, and is written to the
 * temporary folder through a save file renamed into place.
 */
#include "brand_image.h"

#include <QBuffer>
#include <QPainter>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "resample.h"
#include "trayvane.h"
#include "version.h"

namespace trayvane {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t BRAND_BLUE[4] = {47, 111, 237, 255};  // R, G, B, A

QString qt_path(const fs::path& p) { return QString::fromStdString(platform::path_text(p)); }

// The file as RGBA8888 at its own size; a null image when it cannot be read.
QImage read_rgba(const fs::path& path) {
  QImage image;
  if (!image.load(qt_path(path))) return {};
  return image.convertToFormat(QImage::Format_RGBA8888);
}

QImage drawn_image(int size) {
  QImage image(size, size, QImage::Format_RGBA8888);
  if (image.isNull()) throw std::bad_alloc();
  image.fill(Qt::transparent);
  // A pixel belongs to the square unless its centre lies outside the circle of its corner.
  const double r = _corner_radius(size);
  for (int y = 0; y < size; ++y) {
    std::uint8_t* row = image.scanLine(y);
    // dy is how far the pixel centre lies outside the band [r, size-r], or 0 inside it; for size
    // 64 and r 14, row 0 has cy 0.5 and dy 13.5.
    const double cy = y + 0.5, dy = std::max({r - cy, cy - (size - r), 0.0});
    for (int x = 0; x < size; ++x) {
      const double cx = x + 0.5, dx = std::max({r - cx, cx - (size - r), 0.0});
      // Pixels inside the band, or within r of the corner circle's centre, are painted; the rest
      // stay transparent, which rounds the corners.
      if (dx * dx + dy * dy <= r * r) std::copy(BRAND_BLUE, BRAND_BLUE + 4, row + 4 * x);
    }
  }
  return image;
}

// A Windows icon file: a directory of entries, each a PNG image (read by Windows since
// Vista, and by Qt).
QByteArray ico_bytes(const QImage& square) {
  QByteArray out;
  auto put16 = [&](unsigned v) { out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
  std::vector<QByteArray> pngs;
  for (int n : _ICON_SIZES) {
    // An image already at the entry's size is used as it is; any other size is resampled first.
    QImage sized = square.width() == n && square.height() == n ? square : lanczos_resize(square, n, n);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!sized.save(&buf, "PNG")) throw std::runtime_error("PNG encoding failed");
    pngs.push_back(png);
  }
  put16(0);  // reserved
  put16(1);  // icon
  put16(static_cast<unsigned>(pngs.size()));
  // Image data starts after the 6-byte header and one 16-byte directory entry per image; for
  // example, three images put the first PNG at offset 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const int n = _ICON_SIZES[i];
    out.append(char(n >= 256 ? 0 : n)).append(char(n >= 256 ? 0 : n));  // 0 means 256
    out.append(char(0)).append(char(0));                                // no palette; reserved
    put16(1);                                                            // planes
    put16(32);                                                           // bits per pixel
    put32(static_cast<std::uint32_t>(pngs[i].size()));
    put32(offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const QByteArray& png : pngs) out.append(png);
  return out;
}

// Writes under a temporary name of its own in the target's folder, then renames into place.
void write_file_replacing(const fs::path& target, const QByteArray& bytes) {
  QSaveFile file(qt_path(target));
  // With the fallback off, a folder where no temporary file can be made fails the commit rather
  // than overwriting the target in place.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw std::runtime_error("cannot write " + platform::path_text(target) + ": " + file.errorString().toStdString());
}

}  // namespace

std::vector<fs::path> _icon_candidates(const fs::path& exe_dir, const fs::path& module_dir, const fs::path& root) {
  const fs::path& unpack = module_dir;  // the installed folder is where the program was unpacked
  return {exe_dir / "icon.png",        unpack / "icon.png",          unpack / "tool" / "icon.png",
          exe_dir / "tool" / "icon.png", root / "tool" / "icon.png", module_dir / "tool" / "icon.png",
          module_dir / "icon.png"};
}

fs::path _first_icon_file(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return candidates.front();
}

fs::path _icon_png_path() {
  return _first_icon_file(_icon_candidates(platform::executable_path().parent_path(), platform::module_dir(), _repo_root()));
}

// Size 64 gives 14 and size 32 gives 7; size 16 gives 3.5, which rounds to 4, and smaller sizes
// are held at the floor of 4.
int _corner_radius(int size) { return std::max(4, static_cast<int>(std::nearbyint(size / 64.0 * 14))); }

QImage _load_brand_image_from(const fs::path& path, int size) {
  if (size < 1) throw std::invalid_argument("image size below 1");
  try {
    QImage image = read_rgba(path);
    // Read or resample errors are swallowed, so a broken file still yields the drawn image.
    if (!image.isNull()) return image.width() == size && image.height() == size ? image : lanczos_resize(image, size, size);
  } catch (const std::exception&) {
  }
  return drawn_image(size);
}

QImage _load_brand_image(int size) { return _load_brand_image_from(_icon_png_path(), size); }

QImage _make_tray_image() { return _load_brand_image(64); }

QImage _make_square(const QImage& image) {
  const int side = std::max(image.width(), image.height());
  if (image.width() == image.height()) return image;
  QImage square(side, side, QImage::Format_RGBA8888);
  if (square.isNull()) throw std::bad_alloc();
  square.fill(Qt::transparent);
  QPainter painter(&square);
  // Source mode copies the pixels, alpha included, instead of blending them onto the transparent
  // fill.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage((side - image.width()) / 2, (side - image.height()) / 2, image);
  painter.end();
  return square;
}

void _write_app_icon_file(const fs::path& brand, const fs::path& target) {
  try {
    QImage image = read_rgba(brand);
    // A null image becomes an exception, so that one catch covers both read and write failures.
    if (image.isNull()) throw std::runtime_error("no brand image");
    write_file_replacing(target, ico_bytes(_make_square(image)));
    return;
  } catch (const std::exception&) {
  }
  // The fallback uses the brand image at the last icon size, which may itself be the drawn square;
  // errors here propagate.
  write_file_replacing(target, ico_bytes(_load_brand_image_from(brand, _ICON_SIZES.back())));
}

fs::path _ensure_app_icon_file() {
  fs::path target = platform::temp_dir() / std::string(APP_ICON_FILE);
  fs::path brand;
  try {
    brand = _icon_png_path();
  } catch (const std::exception&) {
    // No brand file to be found: the fallback draws the image.
  }
  // With an empty brand path nothing can be read, so the drawn fallback is what gets written.
  _write_app_icon_file(brand, target);
  return target;
}

}  // namespace trayvane
