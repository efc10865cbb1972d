// Lanczos resampling: flat areas stay flat, shrinking filters out detail, transparent
// pixels lend no colour, edges stay where they were.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "resample.h"

namespace {

using trayvane::lanczos_resize;

// A half-transparent colour at sizes that shrink, enlarge and keep 37×23 must come back the same.
// Channels may differ by 1 for rounding, but alpha must be exact.
TEST(Lanczos, FlatImageStaysFlatAtAnySize) {
  QImage flat(37, 23, QImage::Format_RGBA8888);
  flat.fill(QColor(47, 111, 237, 128));
  for (QSize size : {QSize(1, 1), QSize(16, 16), QSize(64, 64), QSize(256, 256), QSize(37, 23)}) {
    SCOPED_TRACE(size.width());
    QImage out = lanczos_resize(flat, size.width(), size.height());
    ASSERT_EQ(out.size(), size);
    ASSERT_EQ(out.format(), QImage::Format_RGBA8888);
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) {
        QColor c = out.pixelColor(x, y);
        ASSERT_NEAR(c.red(), 47, 1);
        ASSERT_NEAR(c.green(), 111, 1);
        ASSERT_NEAR(c.blue(), 237, 1);
        ASSERT_EQ(c.alpha(), 128);
      }
  }
}

TEST(Lanczos, ShrinkingAveragesFineStripes) {
  // One-pixel stripes shrunk by three: a filter that is not widened picks single stripes.
  QImage stripes(96, 4, QImage::Format_RGBA8888);
  for (int x = 0; x < 96; ++x)
    for (int y = 0; y < 4; ++y) stripes.setPixelColor(x, y, x % 2 ? Qt::white : Qt::black);
  QImage out = lanczos_resize(stripes, 32, 4);
  // The edge columns 0 and 31 are skipped, where the kernel reaches past the image. Inside, each
  // output pixel averages three stripes to about mid-grey.
  for (int x = 1; x < 31; ++x) EXPECT_NEAR(out.pixelColor(x, 1).red(), 128, 16) << x;
}

TEST(Lanczos, TransparentPixelsLendNoColour) {
  QImage half(40, 40, QImage::Format_RGBA8888);
  // The transparent half carries pure green, so any green in an opaque result came from a pixel
  // that should have had no weight.
  half.fill(QColor(0, 255, 0, 0));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 20; ++x) half.setPixelColor(x, y, QColor(255, 0, 0));
  for (int size : {7, 16, 90}) {
    QImage out = lanczos_resize(half, size, size);
    for (int x = 0; x < size; ++x) {
      QColor c = out.pixelColor(x, size / 2);
      // Only pixels with some coverage are checked, since nearly transparent ones at the boundary
      // may take any colour.
      if (c.alpha() > 8) {
        EXPECT_LE(c.green(), 2) << size << " " << x;
      }
    }
    // The far left stays opaque red and the far right fully transparent, so the boundary does not
    // smear out to the edges.
    EXPECT_EQ(out.pixelColor(0, 0), QColor(255, 0, 0)) << size;
    EXPECT_EQ(out.pixelColor(size - 1, 0).alpha(), 0) << size;
  }
}

TEST(Lanczos, RefusesEmptyInputAndSizes) {
  QImage one(1, 1, QImage::Format_RGBA8888);
  // An empty image and a zero width are both refused with invalid_argument.
  EXPECT_THROW(lanczos_resize(QImage(), 4, 4), std::invalid_argument);
  EXPECT_THROW(lanczos_resize(one, 0, 4), std::invalid_argument);
}

}  // namespace
