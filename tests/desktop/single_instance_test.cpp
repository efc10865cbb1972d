// One instance per session: a second process is refused while the first holds the lock,
// and allowed once the first has ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper.h"
#include "support/temp_dir.h"

namespace {

// Runs this program as a helper; gives its exit code.
int run_helper(const char* mode) {
  std::string cmd = "'" + desktop_test::self_path() + "' " + mode;
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  testsupport::TempDir runtime_;
};

TEST_F(SingleInstance, SecondProcessIsRefusedWhileTheFirstLivesAndAllowedAfter) {
  EXPECT_EQ(run_helper("--single-instance"), 0) << "alone: acquired";

  // A first process holds the lock until its stdin closes.
  FILE* holder_in = nullptr;
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(desktop_test::self_path().c_str(), "test_desktop", "--single-instance-hold", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  holder_in = fdopen(to_child[1], "w");
  char line[16] = {};
  ASSERT_GT(read(from_child[0], line, 4), 0);
  EXPECT_EQ(std::string(line, 4), "held");

  EXPECT_EQ(run_helper("--single-instance"), 1) << "second process while the first lives";

  fclose(holder_in);  // the holder ends
  int status = 0;
  waitpid(pid, &status, 0);
  close(from_child[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(run_helper("--single-instance"), 0) << "after the first ended";
}

}  // namespace
