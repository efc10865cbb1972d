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
#include "../whole_number.h"

namespace app::storage {

namespace {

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

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 final failed");
  return text::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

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
      if (auto w = read_whole_number(value.get_ref<const std::string&>()); w && w->exact()) n = w->value;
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
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return _sha256_open_file(fd.get());
}

std::string _sha256_open_file(int fd) {
  Sha256 sha;
  constexpr std::size_t kChunk = 1048576;
  std::vector<unsigned char> buffer(kChunk);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), kChunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read a file");
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return sha.hex();
}

}  // namespace app::storage
