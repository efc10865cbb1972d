// The desktop tests run inside one QApplication on the offscreen platform. The program
// doubles as a helper process for the tests that need a second process (see helper.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "helper.h"

int main(int argc, char** argv) {
  if (auto code = desktop_test::run_helper(argc, argv)) return *code;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
