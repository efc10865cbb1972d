// Client values that reach log lines are cut to a few hundred bytes, and the memory buffer
// cuts any line that still comes in long, so a full ring stays small.
#include <gtest/gtest.h>

#include <string>

#include "logging/memory_log.h"
#include "text.h"

namespace {

namespace lg = app::logging;

TEST(CapForLog, KeepsShortValuesAndCutsLongOnesOnACharacterBoundary) {
  // "\xe4\xb8\xad" is one three-byte character.
  struct Case {
    const char* value;
    std::size_t limit;
    const char* expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…(cut, 5 bytes)"},
      // A cut inside a character backs up to its start instead of leaving half of it.
      {"ab\xe4\xb8\xadz", 3, "ab…(cut, 6 bytes)"},
      {"ab\xe4\xb8\xadz", 4, "ab…(cut, 6 bytes)"},
      {"ab\xe4\xb8\xadz", 5, "ab\xe4\xb8\xad…(cut, 6 bytes)"},
      // Bytes that are no UTF-8 at all still give a bounded prefix.
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 6, "\x80\x80\x80…(cut, 10 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + std::to_string(c.limit));
    EXPECT_EQ(app::text::cap_for_log(c.value, c.limit), c.expected);
  }
  const std::string capped = app::text::cap_for_log(std::string(5'000'000, 'x'));
  EXPECT_EQ(capped.find_first_not_of('x'), 300u);
  EXPECT_EQ(capped.substr(300), "…(cut, 5000000 bytes)");
}

TEST(MemoryLogHandler, StoresALongLineCutSoTheRingStaysSmall) {
  auto handler = lg::make_memory_handler();
  auto& logger = lg::get_logger("test.memory.caps");
  logger.clear_handlers();
  logger.set_level(lg::Level::DEBUG);
  logger.add_handler(handler);
  const std::string huge(3'000'000, 'y');
  for (int i = 0; i < 20; ++i) logger.info("line " + huge);
  logger.info("short");
  logger.clear_handlers();

  auto entries = handler->get_logs_since();
  ASSERT_EQ(entries.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(entries[i].msg.size(), lg::MemoryLogHandler::kMaxEntryBytes + 40);
    EXPECT_NE(entries[i].msg.find("]: line yyy"), std::string::npos);
    EXPECT_TRUE(entries[i].msg.ends_with("bytes)"));
  }
  EXPECT_TRUE(entries[20].msg.ends_with("]: short"));
}

TEST(IdDigest, CutsEachLongId) {
  const std::string digest = lg::_id_digest({std::string(1'000'000, 'n'), 42});
  EXPECT_EQ(digest.find_first_not_of('n'), 300u);
  EXPECT_EQ(digest.substr(300), "…(cut, 1000000 bytes), 42");
}

}  // namespace
