/*
 * Resizes an image with a separable three-lobe Lanczos filter. taps_for precomputes, for each
 * destination column or row, the first source index and the normalised weights. lanczos_resize
 * converts to premultiplied RGBA, filters each source row horizontally into a double buffer of
 * source height by destination width, and then filters vertically into bytes, rounding, clamping
 * and keeping colour at or below alpha. The result is converted back to straight RGBA.
 */
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace trayvane {

namespace {

constexpr double LOBES = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// Zero outside (-3, 3), so each tap window is finite.
double lanczos(double x) { return (x > -LOBES && x < LOBES) ? sinc(x) * sinc(x / LOBES) : 0.0; }

// The source pixels and normalised weights of each destination pixel along one axis.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Taps> taps_for(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);  // shrinking widens the filter
  const double support = LOBES * widen;
  std::vector<Taps> taps(out);
  for (int x = 0; x < out; ++x) {
    // Pixel centres sit at x + 0.5 on both grids. Shrinking 100 to 25 gives scale 4, widen 4 and
    // support 12, so destination pixel 0 centres at 2.0 and uses source pixels 0 through 13 (lo
    // clamps -10 to 0, hi is 14).
    const double centre = (x + 0.5) * scale;
    const int lo = std::max(static_cast<int>(std::floor(centre - support + 0.5)), 0);
    const int hi = std::min(static_cast<int>(std::floor(centre + support + 0.5)), in);
    Taps& t = taps[x];
    t.first = lo;
    double sum = 0.0;
    for (int i = lo; i < hi; ++i) {
      // Distances are divided by widen, which stretches the kernel over scale source pixels when
      // shrinking. Enlarging keeps widen at 1.
      double w = lanczos((i + 0.5 - centre) / widen);
      t.weights.push_back(w);
      sum += w;
    }
    // Normalising to a sum of 1 keeps flat areas at their value. Lanczos weights can be negative,
    // so sums can leave 0..255, which clamp_byte handles later.
    if (sum != 0.0)
      for (double& w : t.weights) w /= sum;
  }
  return taps;
}

std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

QImage lanczos_resize(const QImage& image, int width, int height) {
  if (image.isNull() || width < 1 || height < 1) throw std::invalid_argument("nothing to resize");
  const QImage src = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  const int sw = src.width(), sh = src.height();
  const auto xt = taps_for(sw, width);
  const auto yt = taps_for(sh, height);

  // Horizontal pass into doubles (sh rows × width), then vertical pass into bytes.
  std::vector<double> mid(static_cast<std::size_t>(sh) * width * 4);
  for (int y = 0; y < sh; ++y) {
    const std::uint8_t* row = src.constScanLine(y);
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const Taps& t = xt[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + 4 * (t.first + static_cast<int>(k));
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::copy(acc, acc + 4, mid.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
    }
  }
  QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
  if (out.isNull()) throw std::bad_alloc();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out.scanLine(y);
    const Taps& t = yt[y];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* p = &mid[(static_cast<std::size_t>(t.first + static_cast<int>(k)) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      // Premultiplied colour never exceeds its alpha.
      const std::uint8_t a = clamp_byte(acc[3]);
      // Rounding each channel on its own could push colour above alpha, so it is capped at a.
      for (int c = 0; c < 3; ++c) row[4 * x + c] = std::min(clamp_byte(acc[c]), a);
      row[4 * x + 3] = a;
    }
  }
  return out.convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace trayvane
