/*
 * Builds the JSON form of entity rows and takes SHA-256 digests of text and files. _serialize
 * walks the name-sorted member list that serialized_members builds, which is cached for each known
 * model, and turns each stored column value into its JSON form through serialized_value.
 * _coerce_epoch_ms is the timestamp rule shared by that path and _apply_timestamps. Sha256 wraps
 * one OpenSSL digest context, which _sha256_text and _sha256_open_file feed and then finish with
 * hex().
 */
#include "entity_json.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "../file_handle.h"
#include "../text.h"
#include "../whole_number.h"

namespace app::storage {

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

namespace {

// The method is looked up once: the implicit lookup behind EVP_sha256() searches the
// providers under a lock on every digest, a cost per note when answers carry digests.
const EVP_MD* sha256_method() {
  // Fetched once per process; if the fetch fails, the cached null makes every call fall back to
  // EVP_sha256().
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_method(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

// Only the `size` bytes that the final step reports (32 for SHA-256) are hex-encoded, not the
// whole EVP_MAX_MD_SIZE buffer.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 final failed");
  return text::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A record that is not an object, or that lacks a column, hands null to the member's rule: a Flag
// member then stays null, and a ContentHash member becomes the digest of empty text.
nlohmann::json _serialize(const Model& model, const Row& record) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& m : serialized_members(model)) {
    const std::string& column = model.columns[m.column].name;
    out[m.name] =
        serialized_value(m.rule, record.is_object() && record.contains(column) ? record.at(column) : nullptr);
  }
  return out;
}

const std::vector<SerializedMember>& serialized_members(const Model& model) {
  // Each column gives one member named after it, and only for the Note model (compared by address)
  // does the content column also give content_hash. The Boolean test comes first, so a Boolean
  // column named created_at would be a Flag.
  static const auto members_of = [](const Model& m) {
    using Rule = SerializedMember::Rule;
    std::vector<SerializedMember> members;
    for (std::size_t i = 0; i < m.columns.size(); ++i) {
      const auto& c = m.columns[i];
      const Rule rule = c.type == ColumnType::Boolean                      ? Rule::Flag
                        : c.name == "created_at" || c.name == "updated_at" ? Rule::EpochMs
                                                                           : Rule::AsStored;
      members.push_back({c.name, i, rule});
      if (&m == &Note && c.name == "content") members.push_back({"content_hash", i, Rule::ContentHash});
    }
    // The name order matches nlohmann::json's default object, whose keys are kept sorted.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return members;
  };
  // The models are fixed at start; any other model (a test's copy) is worked out each time.
  static const std::vector<std::vector<SerializedMember>> known = [] {
    std::vector<std::vector<SerializedMember>> all;
    for (const Model* m : all_models()) all.push_back(members_of(*m));
    return all;
  }();
  const auto& models = all_models();
  for (std::size_t i = 0; i < models.size(); ++i)
    if (models[i] == &model) return known[i];
  // Valid until this thread's next call for such a model.
  thread_local std::vector<SerializedMember> other;
  // Every such call overwrites the previous result, so a reference kept from an earlier call sees
  // the newer model's members.
  other = members_of(model);
  return other;
}

nlohmann::json serialized_value(SerializedMember::Rule rule, nlohmann::json stored) {
  switch (rule) {
    case SerializedMember::Rule::AsStored:
      break;
    case SerializedMember::Rule::Flag:
      // Only exactly 0 or 1 become booleans; 2, 1.0 and the text "1" come back as stored.
      if (stored.is_number_integer()) {
        const auto v = stored.get<std::int64_t>();
        if (v == 0 || v == 1) return v == 1;
      }
      break;
    case SerializedMember::Rule::EpochMs:
      if (auto ms = _coerce_epoch_ms(stored)) return *ms;
      break;
    case SerializedMember::Rule::ContentHash:
      if (stored.is_string()) return _sha256_text(stored.get_ref<const std::string&>());
      if (stored.is_null()) return _sha256_text(std::nullopt);
      // Any other value is hashed as its JSON text, so the integer 42 hashes the two bytes "42".
      return _sha256_text(stored.dump());
  }
  return stored;
}

// Each branch only fills n, and the shared check at the end drops zero and negatives: -5, "0" and
// 0.9 (truncated to 0) give nothing, while 1.9 gives 1.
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
      const double d = value.get<double>();
      // Infinity throws instead of giving nothing, so callers must expect std::overflow_error.
      if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
      n = int64_toward_zero(d);  // nothing for NaN or beyond 64 bits
      break;
    }
    case nlohmann::json::value_t::string:
      // Only a reading that reports exact() is taken; any other text gives nothing.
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

// An absent text and an empty text give the same digest, because nothing is fed before hex().
std::string _sha256_text(std::optional<std::string_view> text) {
  Sha256 sha;
  if (text) sha.update(text->data(), text->size());
  return sha.hex();
}

std::string _sha256_file(const std::filesystem::path& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return _sha256_open_file(fd.get());
}

std::string _sha256_open_file(int fd) {
  Sha256 sha;
  constexpr std::size_t kChunk = 1048576;
  std::vector<unsigned char> buffer(kChunk);
  // Reading by offset leaves the descriptor's position alone. A zero-byte read ends the loop, so
  // an empty file gives the digest of no bytes.
  for (std::uint64_t offset = 0;;) {
    const std::size_t n = read_at(fd, offset, buffer.data(), kChunk);
    if (n == 0) break;
    sha.update(buffer.data(), n);
    offset += n;
  }
  return sha.hex();
}

}  // namespace app::storage
