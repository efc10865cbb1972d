// The brand image: where it is looked for, how it is loaded or drawn, and the icon file.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "brand_image.h"
#include "support/temp_dir.h"
#include "trayvane.h"

namespace {

namespace fs = std::filesystem;
using trayvane::_load_brand_image_from;

// BLUE is the colour of the drawn square. CLEAR is fully transparent black, which the drawn
// corners must match exactly.
const QColor BLUE(47, 111, 237, 255);
const QColor CLEAR(0, 0, 0, 0);

// The left half is red and the right half, from x = w / 2 on, is green, so stretching can be told
// apart from cropping or padding.
QImage two_colour(int w, int h) {
  QImage image(w, h, QImage::Format_RGBA8888);
  image.fill(QColor(255, 0, 0));
  for (int y = 0; y < h; ++y)
    for (int x = w / 2; x < w; ++x) image.setPixelColor(x, y, QColor(0, 200, 0));
  return image;
}

void save_png(const QImage& image, const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

// Reads every image in the icon file, in file order, converted to the same format as the drawn
// images so pixels compare directly.
std::vector<QImage> read_ico(const fs::path& path) {
  QImageReader reader(QString::fromStdString(path.string()), "ico");
  std::vector<QImage> images;
  for (int i = 0; i < reader.imageCount(); ++i) {
    reader.jumpToImage(i);
    images.push_back(reader.read().convertToFormat(QImage::Format_RGBA8888));
  }
  return images;
}

// Each pixel is brand blue or transparent; the corners are cut with the given radius.
void expect_drawn(const QImage& image, int size, int transparent_in_top_row) {
  ASSERT_EQ(image.size(), QSize(size, size));
  int top = 0;
  while (top < size && image.pixelColor(top, 0) == CLEAR) ++top;
  EXPECT_EQ(top, transparent_in_top_row);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      QColor c = image.pixelColor(x, y);
      ASSERT_TRUE(c == BLUE || c == CLEAR) << x << "," << y;
      // Symmetric in all four corners.
      ASSERT_EQ(c, image.pixelColor(size - 1 - x, y));
      ASSERT_EQ(c, image.pixelColor(x, size - 1 - y));
      ASSERT_EQ(c, image.pixelColor(y, x));
    }
  // It touches all four edges.
  EXPECT_EQ(image.pixelColor(size / 2, 0), BLUE);
  EXPECT_EQ(image.pixelColor(0, size / 2), BLUE);
  EXPECT_EQ(image.pixelColor(size / 2, size - 1), BLUE);
  EXPECT_EQ(image.pixelColor(size - 1, size / 2), BLUE);
}

TEST(BrandImage, CornerRadii) {
  // These are the radii for each size the app uses; the drawn square's corners follow them.
  const std::map<int, int> radius = {{16, 4}, {24, 5}, {32, 7}, {40, 9}, {48, 10}, {64, 14}, {128, 28}, {256, 56}};
  for (auto [size, r] : radius) {
    SCOPED_TRACE(size);
    EXPECT_EQ(trayvane::_corner_radius(size), r);
  }
}

TEST(BrandImage, MissingDamagedOrFolderGivesTheDrawnSquare) {
  testsupport::TempDir dir;
  // A PNG signature followed by junk, and a folder named icon.png, each fall back to the drawn
  // square just like a missing file.
  testsupport::write_file(dir / "damaged.png", "\x89PNG\r\n\x1a\nnot really");
  fs::create_directory(dir / "icon.png");
  // Transparent pixels in the top row follow from the radius: 2 for 4, 7 for 10, 10 for 14, 49 for 56.
  const std::map<int, int> top_row = {{16, 2}, {48, 7}, {64, 10}, {256, 49}};
  for (const char* name : {"missing.png", "damaged.png", "icon.png"}) {
    for (auto [size, top] : top_row) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(size));
      expect_drawn(_load_brand_image_from(dir / name, size), size, top);
    }
  }
}

TEST(BrandImage, FileIsStretchedToTheSquareOrKeptAtItsSize) {
  testsupport::TempDir dir;
  save_png(two_colour(300, 200), dir / "wide.png");
  // A 300 by 200 file is stretched to 64 by 64. Rows 0 and 63 still show red at the left and green
  // at the right, so nothing is padded or cropped.
  QImage image = _load_brand_image_from(dir / "wide.png", 64);
  ASSERT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  for (int y : {0, 32, 63}) {
    EXPECT_EQ(image.pixelColor(2, y), QColor(255, 0, 0)) << y;
    EXPECT_EQ(image.pixelColor(61, y), QColor(0, 200, 0)) << y;
  }
  save_png(two_colour(64, 64), dir / "exact.png");
  // At the requested size the image comes back unchanged.
  EXPECT_EQ(_load_brand_image_from(dir / "exact.png", 64), two_colour(64, 64));
}

TEST(BrandImage, CandidateOrder) {
  testsupport::TempDir t;
  const fs::path exe = t / "bin", pkg = t / "pkg";
  auto candidates = trayvane::_icon_candidates(exe, pkg, t.path());
  // The list has seven entries, and pkg/tool/icon.png and pkg/icon.png each appear twice. With no
  // file present, _first_icon_file falls back to the first entry.
  const std::vector<fs::path> expected = {exe / "icon.png",      pkg / "icon.png",   pkg / "tool/icon.png",
                                          exe / "tool/icon.png", t / "tool/icon.png", pkg / "tool/icon.png",
                                          pkg / "icon.png"};
  ASSERT_EQ(candidates, expected);
  EXPECT_EQ(trayvane::_first_icon_file(candidates), exe / "icon.png") << "none there: the first";
  // Files added from the back of the list: each new one wins; a folder of the name never does.
  struct Step {
    fs::path add;
    bool as_folder;
    fs::path chosen;
  };
  // Each step adds a file earlier in the list than the last one, so each new file becomes the
  // choice. The exception is a folder at exe/icon.png, which is skipped, so pkg/tool/icon.png
  // stays chosen until pkg/icon.png appears.
  const Step steps[] = {
      {t / "tool/icon.png", false, t / "tool/icon.png"},
      {exe / "tool/icon.png", false, exe / "tool/icon.png"},
      {pkg / "tool/icon.png", false, pkg / "tool/icon.png"},
      {exe / "icon.png", true, pkg / "tool/icon.png"},
      {pkg / "icon.png", false, pkg / "icon.png"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.add.string());
    if (s.as_folder) fs::create_directories(s.add);
    else testsupport::write_file(s.add, "x");
    EXPECT_EQ(trayvane::_first_icon_file(candidates), s.chosen);
  }
  // fs::remove deletes the empty folder so that a file can take its place.
  fs::remove(exe / "icon.png");
  testsupport::write_file(exe / "icon.png", "x");
  EXPECT_EQ(trayvane::_first_icon_file(candidates), exe / "icon.png") << "beside the executable wins";
}

TEST(IconFile, NonSquareImageIsCentredOnTransparent) {
  struct Case {
    int w, h, before, after;  // transparent rows (or columns) before and after the image
  };
  // The shorter side is padded to the longer. A 300 by 200 image leaves 100 rows, 50 above and 50
  // below. With an odd gap of 101, the extra row or column goes after the image.
  for (Case c : {Case{300, 200, 50, 50}, Case{301, 200, 50, 51}, Case{200, 301, 50, 51}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    QImage source(c.w, c.h, QImage::Format_RGBA8888);
    source.fill(QColor(255, 0, 0));
    QImage square = trayvane::_make_square(source);
    const int side = std::max(c.w, c.h);
    ASSERT_EQ(square.size(), QSize(side, side));
    const bool wide = c.w > c.h;
    // along runs in the padded direction, which is rows for a wide image and columns for a tall
    // one; across is held at the middle.
    auto at = [&](int along, int across) { return wide ? square.pixelColor(across, along) : square.pixelColor(along, across); };
    for (int k = 0; k < side; ++k) {
      const bool inside = k >= c.before && k < side - c.after;
      ASSERT_EQ(at(k, side / 2), inside ? QColor(255, 0, 0) : CLEAR) << k;
    }
  }
}

TEST(IconFile, HoldsEverySizeAndReplacesAnOldFile) {
  testsupport::TempDir dir;
  save_png(two_colour(300, 200), dir / "icon.png");
  const fs::path target = dir / "out" / "app.ico";
  testsupport::write_file(target, "an old file");
  // The existing file at the target is replaced.
  trayvane::_write_app_icon_file(dir / "icon.png", target);
  auto images = read_ico(target);
  ASSERT_EQ(images.size(), trayvane::_ICON_SIZES.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int n = trayvane::_ICON_SIZES[i];
    SCOPED_TRACE(n);
    EXPECT_EQ(images[i].size(), QSize(n, n));
    // Transparent bands above and below (the filter's reach may lend the smallest sizes a trace).
    EXPECT_LE(images[i].pixelColor(n / 2, 0).alpha(), n >= 64 ? 0 : 8);
    EXPECT_LE(images[i].pixelColor(n / 2, n - 1).alpha(), n >= 64 ? 0 : 8);
    EXPECT_EQ(images[i].pixelColor(1, n / 2), QColor(255, 0, 0));
  }
  // Only app.ico remains in the folder, so no temporary or old file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1) << "no leftovers";
}

TEST(IconFile, WithoutAReadableBrandFileHoldsTheDrawnSquare) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "icon.png", "damaged");
  trayvane::_write_app_icon_file(dir / "icon.png", dir / "app.ico");
  auto images = read_ico(dir / "app.ico");
  ASSERT_EQ(images.size(), trayvane::_ICON_SIZES.size());
  // The last and largest image is the drawn square at 256, with 49 transparent pixels in its top
  // row.
  expect_drawn(images.back(), 256, 49);
}

TEST(IconFile, WrittenIntoTheTemporaryFolder) {
  testsupport::TempDir tmp;
  // TMPDIR is saved, then restored right after the call and before any check, so other tests see
  // the environment they started with.
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path path = trayvane::_ensure_app_icon_file();
  if (saved) setenv("TMPDIR", saved_value.c_str(), 1);
  else unsetenv("TMPDIR");
  // The icon file gets a fixed name directly inside the temporary folder.
  EXPECT_EQ(path, tmp / "quillmere_server_taskbar.ico");
  EXPECT_EQ(read_ico(path).size(), trayvane::_ICON_SIZES.size());
}

}  // namespace
