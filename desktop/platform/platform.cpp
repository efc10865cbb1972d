// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

#include <stdexcept>

#include "text.h"

namespace trayvane::platform {

RegistryError::RegistryError(long code, const std::string& what) : std::runtime_error(what), code_(code) {}

// Decodes to code points first, so malformed UTF-8 throws before any output is built. Code points
// at or above U+10000 become a surrogate pair: for U+1F600, 0x1F600 - 0x10000 = 0xF600, which
// gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string to_utf16(std::string_view utf8) {
  auto cps = app::text::decode_utf8(utf8);
  if (!cps) throw std::invalid_argument("text is not valid UTF-8");
  std::u16string out;
  out.reserve(cps->size());
  for (char32_t c : *cps) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::u32string cps;
  cps.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // A high surrogate is joined only when a low one follows it. For 0xD83D 0xDE00 this gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the ++i skips the low unit it used.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    cps.push_back(c);  // a lone surrogate becomes U+FFFD in the encoder
  }
  return app::text::encode_utf8(cps);
}

std::string path_text(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

RegValue string_value(std::string_view text) {
  std::u16string wide = to_utf16(text);
  RegValue value{REG_SZ_TYPE, {}};
  // Each UTF-16 unit is stored low byte first, and the reserve counts the two zero bytes that end
  // the string.
  value.data.reserve((wide.size() + 1) * 2);
  for (char16_t u : wide) {
    value.data.push_back(static_cast<char>(u & 0xFF));
    value.data.push_back(static_cast<char>(u >> 8));
  }
  value.data.append(2, '\0');
  return value;
}

}  // namespace trayvane::platform
