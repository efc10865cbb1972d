// The information line: rotation order, status colours and their end, the rotation list.
#include "info_line.h"

#include "shell_fixture.h"

namespace {

using namespace desktop_test;
using trayvane::INFO_SCROLL_MESSAGES;
using trayvane::SyncServerTrayvane;

// Each test gets the same three-message rotation, A, B, C, starting from the first. The global
// list and next index are saved or reset here and put back in TearDown, so one test's rotation
// position does not carry into the next.
class InfoLine : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = INFO_SCROLL_MESSAGES;
    INFO_SCROLL_MESSAGES = {"A", "B", "C"};
    // The next index is global, like the list, so a position left by an earlier shell would
    // otherwise decide what comes after "A".
    trayvane::_INFO_SCROLL_NEXT_INDEX.reset();
    // The factory gives no application, and only _build_ui is called, so no server is started in
    // these tests.
    shell_ = std::make_unique<SyncServerTrayvane>(9911, [] { return nullptr; }, nullptr, "127.0.0.1");
    shell_->timings = fast_timings();
    shell_->_build_ui();  // starts the rotation: shows "A"
  }
  void TearDown() override {
    shell_.reset();
    INFO_SCROLL_MESSAGES = saved_;
    trayvane::_INFO_SCROLL_NEXT_INDEX.reset();
  }
  // The texts of the next n rotation steps.
  std::vector<std::string> steps(int n) {
    std::vector<std::string> shown;
    for (int i = 0; i < n; ++i) {
      // Each tick moves the rotation one step and then reads the label, so steps(2) after "A"
      // gives {"B", "C"}.
      shell_->_tick_info_scroll();
      shown.push_back(info_text(*shell_));
    }
    return shown;
  }
  std::vector<std::string> saved_;
  std::unique_ptr<SyncServerTrayvane> shell_;
};

TEST_F(InfoLine, RotatesInOrderAndAStatusNeitherSkipsNorRepeats) {
  EXPECT_EQ(info_text(*shell_), "A");
  EXPECT_EQ(steps(1), std::vector<std::string>{"B"});
  shell_->_set_info("busy");
  EXPECT_TRUE(shell_->_info_burst_active);
  shell_->_tick_info_scroll();  // a rotation step during a status changes nothing
  EXPECT_EQ(info_text(*shell_), "busy");
  // The rotation resumes with "C", the entry after the last rotated "B". It does not repeat "B" or
  // jump back to "A".
  shell_->_resume_info_scroll_after_burst();
  EXPECT_EQ(info_text(*shell_), "C");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_TEXT);
  EXPECT_EQ(steps(2), (std::vector<std::string>{"A", "B"}));
}

TEST_F(InfoLine, StatusColoursAndTheirEndAfterTheInterval) {
  const std::pair<std::optional<bool>, const char*> cases[] = {
      {true, trayvane::C_SUCCESS}, {false, trayvane::C_DANGER}, {std::nullopt, trayvane::C_TEXT}};
  // A 40 ms interval lets each status end on its own timer well within wait_for's bound.
  // fast_timings would otherwise hold statuses for 60000 ms.
  shell_->timings.info_interval_ms = 40;
  for (const auto& [ok, colour] : cases) {
    SCOPED_TRACE(colour);
    // true maps to the success colour, false to the danger colour, and no value to the ordinary
    // text colour.
    shell_->_set_info("status", ok);
    EXPECT_EQ(info_text(*shell_), "status");
    EXPECT_EQ(info_colour(*shell_), colour);
    ASSERT_TRUE(wait_for([&] { return info_text(*shell_) != "status"; }));
    EXPECT_EQ(info_colour(*shell_), trayvane::C_TEXT);
    EXPECT_FALSE(shell_->_info_burst_active);
  }
  // Empty text shows the placeholder, but the colour still follows the failure flag.
  shell_->_set_info("", false);
  EXPECT_EQ(info_text(*shell_), "暂无消息");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_DANGER);
}

TEST_F(InfoLine, OnlyOneTimerIsPendingAndStartReplacesAStatus) {
  shell_->_set_info("first", true);
  // A QPointer turns null once the timer object is deleted, which shows whether the second status
  // cancelled the first one's timer.
  QPointer<QTimer> first = shell_->_info_scroll_after_id;
  shell_->_set_info("second", false);
  // Cancelled timers go through deferred deletion, so the posted deletes must run before the
  // QPointer can turn null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "the first status's timer was cancelled";
  EXPECT_FALSE(shell_->_info_scroll_after_id.isNull());
  // Starting the rotation during a status ends it at once. "A" was shown in SetUp, so the next
  // entry, "B", appears.
  shell_->_start_info_scroll();
  EXPECT_EQ(info_text(*shell_), "B");
  EXPECT_EQ(info_colour(*shell_), trayvane::C_TEXT);
}

TEST_F(InfoLine, AddedTextsComeInTheirTurn) {
  // "A" is shown; a front insert comes next, then the rotation goes on from the old first.
  trayvane::add_info_scroll_message("  X\u3000");
  EXPECT_EQ(steps(4), (std::vector<std::string>{"X", "A", "B", "C"}));
  // An append comes after the last.
  trayvane::add_info_scroll_message("Y", false);
  // The list is now X, A, B, C, Y, so after wrapping to "X" the next six steps run X, A, B, C, Y,
  // X.
  EXPECT_EQ(steps(2), (std::vector<std::string>{"X", "A"}));
  EXPECT_EQ(steps(4), (std::vector<std::string>{"B", "C", "Y", "X"}));
}

TEST_F(InfoLine, AddingIgnoresBlankAndRepeatedTexts) {
  // Blank texts, including one of a single full-width space, and texts equal to an entry after
  // trimming (" A ") leave the list unchanged.
  for (const char* text : {"", " \t ", "\u3000", "A", " A "}) {
    SCOPED_TRACE(text);
    trayvane::add_info_scroll_message(text);
    EXPECT_EQ(INFO_SCROLL_MESSAGES, (std::vector<std::string>{"A", "B", "C"}));
  }
}

TEST_F(InfoLine, EmptyListShowsPlaceholderAndStopsUntilAStatusEnds) {
  INFO_SCROLL_MESSAGES.clear();
  // With nothing to rotate, the placeholder is shown and no timer is left pending.
  shell_->_start_info_scroll();
  EXPECT_EQ(info_text(*shell_), "暂无消息");
  EXPECT_TRUE(shell_->_info_scroll_after_id.isNull());
  trayvane::add_info_scroll_message("new");
  EXPECT_EQ(info_text(*shell_), "暂无消息");
  shell_->_set_info("status");
  shell_->_resume_info_scroll_after_burst();
  EXPECT_EQ(info_text(*shell_), "new");
}

TEST(InfoLineWithoutWindow, StatusBeforeTheWindowIsDropped) {
  // This shell is built with no _build_ui, so it has no window; the status and the tick are
  // dropped and no timer is started.
  SyncServerTrayvane shell(9911, [] { return nullptr; });
  shell._set_info("lost", false);
  shell._tick_info_scroll();
  EXPECT_TRUE(shell._info_scroll_after_id.isNull());
}

}  // namespace
