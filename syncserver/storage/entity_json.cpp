#include "entity_json.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "../text.h"

namespace app::storage {

namespace {

// The zero of every run of ten decimal digits (Unicode general category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

static_assert(std::is_sorted(std::begin(kDigitZeros), std::end(kDigitZeros)));

// The value of a decimal digit of any script, or -1.
int digit_value(char32_t c) {
  const char32_t* end = std::end(kDigitZeros);
  const char32_t* it = std::upper_bound(std::begin(kDigitZeros), end, c);
  if (it == std::begin(kDigitZeros)) return -1;
  char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// A base-10 integer text: trimmed white space, optional sign, digits of any script with
// single underscores between them. Nothing when it is not one or does not fit in 64 bits.
std::optional<std::int64_t> parse_integer_text(const std::string& text) {
  auto decoded = text::decode_utf8(text);
  if (!decoded) return std::nullopt;
  std::u32string_view s = text::trim(std::u32string_view(*decoded));
  bool negative = false;
  if (!s.empty() && (s.front() == U'+' || s.front() == U'-')) {
    negative = s.front() == U'-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitude up to 2^63 so that INT64_MIN still reads.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  bool previous_was_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'_') {
      if (!previous_was_digit || i + 1 == s.size()) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    int d = digit_value(s[i]);
    if (d < 0) return std::nullopt;
    if (magnitude > (kLimit - static_cast<std::uint64_t>(d)) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(d);
    previous_was_digit = true;
  }
  if (negative) {
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 initialisation failed");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 final failed");
    return text::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

nlohmann::json _serialize(const Model& model, const Row& record) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& c : model.columns) {
    nlohmann::json value =
        record.is_object() && record.contains(c.name) ? record.at(c.name) : nlohmann::json();
    if (c.type == ColumnType::Boolean && value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v == 0 || v == 1) value = (v == 1);
    }
    out[c.name] = std::move(value);
  }
  for (const char* name : {"created_at", "updated_at"}) {
    if (!out.contains(name)) continue;
    if (auto ms = _coerce_epoch_ms(out[name])) out[name] = *ms;
  }
  if (&model == &Note) {
    const auto& content = out["content"];
    if (content.is_string()) {
      out["content_hash"] = _sha256_text(content.get_ref<const std::string&>());
    } else if (content.is_null()) {
      out["content_hash"] = _sha256_text(std::nullopt);
    } else {
      out["content_hash"] = _sha256_text(content.dump());
    }
  }
  return out;
}

std::optional<std::int64_t> _coerce_epoch_ms(const nlohmann::json& value) {
  std::optional<std::int64_t> n;
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      n = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Beyond the 64-bit columns: no timestamp.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        n = static_cast<std::int64_t>(u);
      break;
    }
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return std::nullopt;
      if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
      d = std::trunc(d);
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      n = static_cast<std::int64_t>(d);
      break;
    }
    case nlohmann::json::value_t::string:
      n = parse_integer_text(value.get_ref<const std::string&>());
      break;
    default:  // null, booleans, objects, arrays, binary
      return std::nullopt;
  }
  if (n && *n > 0) return n;
  return std::nullopt;
}

void _apply_timestamps(const Model& model, Row& record, const nlohmann::json& payload) {
  auto member = [&](const char* name) {
    return payload.is_object() && payload.contains(name) ? _coerce_epoch_ms(payload.at(name)) : std::nullopt;
  };
  // Both first: an overflow in either leaves the row untouched.
  auto created = member("created_at");
  auto updated = member("updated_at");
  if (created && model.has_column("created_at")) record["created_at"] = *created;
  if (updated && model.has_column("updated_at")) record["updated_at"] = *updated;
}

std::string _sha256_text(std::optional<std::string_view> text) {
  Sha256 sha;
  if (text) sha.update(text->data(), text->size());
  return sha.hex();
}

std::string _sha256_file(const std::filesystem::path& path) {
  Sha256 sha;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  constexpr std::size_t kChunk = 1048576;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

}  // namespace app::storage
