// The brand image: the picture of the program in the tray, the window header and the
// window's icon file. Nothing is cached; every call looks for the file again. Main thread.
#pragma once

#include <QImage>
#include <filesystem>
#include <vector>

namespace trayvane {

// Where "icon.png" may lie, in order: beside the executable, in the installed folder (the
// library's folder, where the program was unpacked), its "tool" folder, the executable's
// "tool" folder, the repository root's "tool" folder, then the library's "tool" folder and
// the library's folder itself.
std::vector<std::filesystem::path> _icon_candidates(const std::filesystem::path& exe_dir,
                                                    const std::filesystem::path& module_dir,
                                                    const std::filesystem::path& repo_root);

// The first candidate that is a regular file; the first candidate when none is.
std::filesystem::path _first_icon_file(const std::vector<std::filesystem::path>& candidates);

// The brand image file to use (the program always runs from its installed folder).
std::filesystem::path _icon_png_path();

// The corner radius of the drawn image: max(4, size × 14 / 64 rounded half to even).
int _corner_radius(int size);

// A new RGBA8888 image of size × size: the file at `path` stretched with Lanczos, or, when
// it cannot be read, a brand-blue rounded square on transparent. Throws only for a size
// below 1.
QImage _load_brand_image_from(const std::filesystem::path& path, int size);
QImage _load_brand_image(int size = 64);

// The tray icon's image: the brand image at 64 pixels.
QImage _make_tray_image();

// The image centred on a transparent square whose side is its longer side (an odd
// difference leaves the extra row or column at the bottom or right).
QImage _make_square(const QImage& image);

// Writes the icon file (one image per entry of _ICON_SIZES) from the brand image at
// `brand`, made square on transparent; falls back to the 256-pixel brand image. The file
// is written under a name of its own and renamed into place. Throws when even the
// fallback cannot be written.
void _write_app_icon_file(const std::filesystem::path& brand, const std::filesystem::path& target);

// The icon file in the user's temporary folder, written anew; gives its path. Throws when
// the temporary folder is unknown or cannot be written.
std::filesystem::path _ensure_app_icon_file();

}  // namespace trayvane
