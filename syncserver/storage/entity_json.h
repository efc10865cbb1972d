// The JSON form of entity rows, the one rule that turns values into epoch-millisecond
// timestamps, and the SHA-256 digests of note content and attachment files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models.h"

struct evp_md_ctx_st;

namespace app::storage {

// Every column of the row by name (flags as booleans), created_at/updated_at through
// _coerce_epoch_ms when that gives a value, and for Note (by identity) "content_hash".
nlohmann::json _serialize(const Model& model, const Row& record);

// One member of _serialize's form: its name, the column it is made from and how.
struct SerializedMember {
  enum class Rule {
    AsStored,
    Flag,         // 0 and 1 as false and true, anything else as stored
    EpochMs,      // through _coerce_epoch_ms when that gives a value, else as stored
    ContentHash,  // the SHA-256 of the text (none for null, the JSON text of other values)
  };
  std::string name;
  std::size_t column;  // in model.columns
  Rule rule;
};
// _serialize's members of a row of `model`, in ascending name order, so that a writer that
// reads rows in place gives the same members as _serialize.
const std::vector<SerializedMember>& serialized_members(const Model& model);
// The member's value made from the column's stored value.
nlohmann::json serialized_value(SerializedMember::Rule rule, nlohmann::json stored);

// A positive integer of milliseconds, or nothing. Booleans, null, objects, arrays, NaN,
// non-integer texts and values <= 0 give nothing; floats truncate toward zero; texts allow
// Unicode white space around, a sign, decimal digits of any script and single underscores
// between digits. Throws std::overflow_error for an infinite float.
std::optional<std::int64_t> _coerce_epoch_ms(const nlohmann::json& value);

// Sets created_at/updated_at of the row from the payload where they coerce; both values
// are computed before either is set; tables without the columns are left alone.
void _apply_timestamps(const Model& model, Row& record, const nlohmann::json& payload);

// A SHA-256 digest taken piece by piece, for bytes that stream past. Throws
// std::runtime_error when the library fails.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  std::string hex();  // lower-case; ends the digest

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// Lower-case hex SHA-256 of the UTF-8 text (empty text when absent).
std::string _sha256_text(std::optional<std::string_view> text);
// Lower-case hex SHA-256 of a file, read in 1 MiB chunks. Throws std::system_error
// (or std::filesystem::filesystem_error) when the file cannot be opened or read.
std::string _sha256_file(const std::filesystem::path& path);
// The same of a file already open for reading, from its start (the offset is left alone).
std::string _sha256_open_file(int fd);

}  // namespace app::storage
