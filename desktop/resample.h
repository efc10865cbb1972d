// Lanczos resampling (three lobes), the filter of choice for shrinking photos and icons
// without aliasing. Qt's own smooth scaling is bilinear.
#pragma once

#include <QImage>

namespace trayvane {

// `image` resized to width × height with a separable Lanczos-3 filter, widened by the
// scale factor when shrinking. Colours are filtered premultiplied by alpha, so that
// transparent pixels do not bleed their colour. Gives RGBA8888 (not premultiplied).
// Throws std::invalid_argument for a null image or a size below 1.
QImage lanczos_resize(const QImage& image, int width, int height);

}  // namespace trayvane
