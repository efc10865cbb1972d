// The entity JSON form, the timestamp conversion rule and the digests.
#include "storage/entity_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "support/temp_dir.h"

namespace {

using namespace app::storage;
using nlohmann::json;

// The digest these tests expect for no text and for empty text, so notes with null or empty
// content share it.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each row pairs an input with its expected coercion, and an empty optional means the value is not
// taken as a timestamp. Only values above zero pass: 5.7 drops its fraction to 5, while 0.9 drops
// to 0 and is rejected. Text may carry white space around it, one leading plus and single
// underscores between digits, so "5_000" gives 5000 but "5__000", "_5" and "5_" give none.
TEST(CoerceEpochMs, ConversionTable) {
  struct Case {
    json value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      // no value before any conversion
      {nullptr, {}},
      {true, {}},
      {false, {}},
      {json::array(), {}},
      {json::object(), {}},
      {json::array({5}), {}},
      // numbers
      {5, 5},
      {json::parse("5"), 5},  // parsed: unsigned
      {0, {}},
      {-5, {}},
      {5.7, 5},
      {0.9, {}},
      {-1.5, {}},
      {1.0e15, 1000000000000000},
      {std::numeric_limits<double>::quiet_NaN(), {}},
      {json::parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {json::parse("9223372036854775808"), {}},  // beyond 64 bits
      {9.3e18, {}},
      // texts
      {"5", 5},
      {" +5 ", 5},
      {"\t\n5\r\x0b\x0c", 5},
      {"5_000", 5000},
      {"1_2_3", 123},
      {"0005", 5},
      {"-5", {}},
      {"-0", {}},
      {"0", {}},
      {"", {}},
      {"   ", {}},
      {"+", {}},
      {"abc", {}},
      {"12.5", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"2024-01-01", {}},
      {"5__000", {}},
      {"_5", {}},
      {"5_", {}},
      {"+_5", {}},
      {"5 000", {}},
      {"+ 5", {}},
      {"++5", {}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", {}},
      {"99999999999999999999999", {}},
      // Unicode white space and digits of other scripts
      {"\u00a05\u3000", 5},
      {"\u20285\u2029\u0085", 5},
      {"\u200b5", {}},               // zero width space is not white space
      {"\u0661\u0662\u0663", 123},   // Arabic-Indic
      {"\u0967\u0966", 10},          // Devanagari
      {"\uff11\uff12", 12},          // fullwidth
      {"\U0001D7CF\U0001D7D0", 12},  // mathematical bold
      {"\u0661_\u0662", 12},
      {"\u00b2", {}},  // superscript two: a digit, but not a decimal one
      {"\u2166", {}},  // Roman numeral seven
      {"\xff", {}},    // not UTF-8
  };
  // Each case is checked on its own, so a failure names its input through the trace.
  for (const auto& c : cases) {
    // The replace handler lets the invalid UTF-8 case be dumped into the trace instead of throwing
    // while it is printed.
    SCOPED_TRACE(c.value.dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(_coerce_epoch_ms(c.value), c.expected);
  }
}

// Unlike NaN, which gives no value, an infinity throws, so the caller sees an overflow rather than
// a value that is quietly skipped.
TEST(CoerceEpochMs, InfinityIsAnOverflow) {
  EXPECT_THROW(_coerce_epoch_ms(std::numeric_limits<double>::infinity()), std::overflow_error);
  EXPECT_THROW(_coerce_epoch_ms(-std::numeric_limits<double>::infinity()), std::overflow_error);
}

// _serialize emits every column of the model. is_deleted turns from 0 or 1 into a boolean, and
// timestamps go through the epoch coercion, so the text "1700000000001" comes out as a number.
// Only the note model also gains content_hash, the digest of its content.
TEST(Serialize, EntityObjectsCarryEveryColumnAndNotesTheirContentHash) {
  json note = {{"id", "n1"},
               {"title", "T"},
               {"title_pinyin", ""},
               {"content", "hello"},
               {"folder_id", nullptr},
               {"version", 3},
               {"is_deleted", 0},
               {"created_at", 1700000000000},
               {"updated_at", "1700000000001"}};
  json out = _serialize(Note, note);
  EXPECT_EQ(out,
            (json{{"id", "n1"},
                  {"title", "T"},
                  {"title_pinyin", ""},
                  {"content", "hello"},
                  {"folder_id", nullptr},
                  {"version", 3},
                  {"is_deleted", false},
                  {"created_at", 1700000000000},
                  {"updated_at", 1700000000001},
                  {"content_hash", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));

  // Null content and empty content both hash to the empty-text digest.
  for (const json& content : {json(nullptr), json("")}) {
    note["content"] = content;
    EXPECT_EQ(_serialize(Note, note)["content_hash"], kEmptySha);
  }

  // A model with the same table name is not the note model.
  Model copy = Note;
  EXPECT_FALSE(_serialize(copy, note).contains("content_hash"));

  // Link rows have no timestamp columns, so only the deleted flag is converted.
  json link = {{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 2}, {"is_deleted", 1}};
  EXPECT_EQ(_serialize(NoteTag, link),
            (json{{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 2}, {"is_deleted", true}}));
}

// A timestamp that fails coercion (zero, negative, null, date text or boolean) goes out unchanged
// rather than nulled, while the valid updated_at beside it still comes out as the number 5.
TEST(Serialize, TimestampsThatDoNotCoerceGoOutAsStored) {
  for (const json& stored : {json(0), json(-7), json(nullptr), json("2023-05-01 10:00:00"), json(true)}) {
    json folder = {{"id", "f"}, {"title", "t"}, {"created_at", stored}, {"updated_at", 5}};
    json out = _serialize(Folder, folder);
    EXPECT_EQ(out["created_at"], stored);
    EXPECT_EQ(out["updated_at"], 5);
    EXPECT_TRUE(out.contains("parent_id"));  // absent columns go out as null
    EXPECT_TRUE(out["parent_id"].is_null());
  }
}

// Only payload values that coerce are copied into the row. Anything else, or a payload that is not
// an object, keeps the stored value: "300" sets created_at to 300 and 400.9 sets updated_at to
// 400.
TEST(ApplyTimestamps, SetsOnlyValidValuesOnTablesThatHaveTheColumns) {
  const json original = {{"id", "t"}, {"created_at", 100}, {"updated_at", 200}};
  struct Case {
    json payload;
    json created, updated;
  };
  const std::vector<Case> cases = {
      {json::object(), 100, 200},
      {{{"created_at", 0}, {"updated_at", false}}, 100, 200},
      {{{"created_at", "soon"}, {"updated_at", nullptr}}, 100, 200},
      {{{"created_at", "300"}}, 300, 200},
      {{{"updated_at", 400.9}}, 100, 400},
      {{{"created_at", 1}, {"updated_at", 2}}, 1, 2},
      {json::array(), 100, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Each case starts from a fresh copy, so one case's writes cannot leak into the next.
    json row = original;
    _apply_timestamps(Tag, row, c.payload);
    EXPECT_EQ(row["created_at"], c.created);
    EXPECT_EQ(row["updated_at"], c.updated);
  }

  // Both values are read before either is set.
  json row = original;
  // A created_at of 5 is valid and would land first if each value were set as soon as it was read.
  // The row is still equal to the original after the throw, which shows it was not.
  json bad = {{"created_at", 5}, {"updated_at", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(_apply_timestamps(Tag, row, bad), std::overflow_error);
  EXPECT_EQ(row, original);

  // NoteTag rows lack both timestamp columns, so nothing is added to them even when the payload
  // holds valid values.
  json link = {{"note_id", "n"}, {"tag_id", "t"}};
  _apply_timestamps(NoteTag, link, json{{"created_at", 5}, {"updated_at", 6}});
  EXPECT_EQ(link, (json{{"note_id", "n"}, {"tag_id", "t"}}));
}

TEST(Sha256, TextDigests) {
  // A missing text digests the same as empty text.
  EXPECT_EQ(_sha256_text(std::nullopt), kEmptySha);
  EXPECT_EQ(_sha256_text(""), kEmptySha);
  EXPECT_EQ(_sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha256_text("中"), "a567bdaa11367f260f0708391f4d10766b5962f565d9e432f17981a3584fe1e2");
}

TEST(Sha256, FileDigestsMatchTheWholeContent) {
  testsupport::TempDir dir("qs-storage-sha");
  testsupport::write_file(dir / "empty", "");
  EXPECT_EQ(_sha256_file(dir / "empty"), kEmptySha);

  // 2.5 MiB: two full chunks and a half one.
  std::string big(2621440, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
  // Its file digest is compared with the in-memory digest of the same bytes, so a chunk that is
  // dropped, read twice or cut short in the final half chunk changes the result.
  testsupport::write_file(dir / "big.bin", big);
  EXPECT_EQ(_sha256_file(dir / "big.bin"), _sha256_text(big));

  // A missing path and a folder both surface as system_error rather than as an empty digest.
  EXPECT_THROW(_sha256_file(dir / "missing"), std::system_error);
  EXPECT_THROW(_sha256_file(dir.path()), std::system_error);  // a folder
}

}  // namespace
