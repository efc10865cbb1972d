// The version text: build stamp, else the project file's "version:" line, else "0.0.0".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;

// Each call overwrites the same pubspec.yaml under root and hands _version_text the stamp and a
// callable that yields root.
std::string version_from_file(const testsupport::TempDir& root, const std::string& content, std::string_view stamp = "") {
  testsupport::write_file(root / "pubspec.yaml", content);
  return trayvane::_version_text(stamp, [&] { return root.path(); });
}

TEST(Version, ProjectFileLines) {
  struct Case {
    const char* content;
    const char* expected;
  };
  // Rules traced here: text after a "+" is dropped, quotes and outer spaces are stripped, and a
  // "#" note is kept. The key counts only as "version:" at the very start of a line. The first
  // match wins even when empty; an empty value takes the next non-blank line. A bare CR ends a
  // line, and invalid UTF-8 gives "0.0.0".
  const Case cases[] = {
      {"name: demo\nversion: 1.4.2+17\n", "1.4.2"},
      {"version: '1.4.2'\n", "1.4.2"},
      {"version: \"1.4.2\"\n", "1.4.2"},
      {"version:1.4.2\n", "1.4.2"},
      {"version:   1.4.2   \n", "1.4.2"},
      {"version: 1.4.2 +17\n", "1.4.2"},
      {"version: \"'1.4.2\n", "1.4.2"},
      {"version: 1.4.2 # note\n", "1.4.2 # note"},
      {"version: +17\n", "0.0.0"},
      {"version: ''\n", "0.0.0"},
      {"  version: 1.4.2\n", "0.0.0"},
      {"Version: 1.4.2\n", "0.0.0"},
      {"version : 1.4.2\n", "0.0.0"},
      {"version:\n\n  \nname: demo\n", "name: demo"},
      {"name: demo\nversion:", "0.0.0"},
      {"name: demo\nversion:  \n", "0.0.0"},
      {"version: ''\nversion: 2.0.0\n", "0.0.0"},
      {"version:\nversion: 2.0.0\n", "version: 2.0.0"},
      {"\xEF\xBB\xBFversion: 1.4.2\n", "0.0.0"},
      {"\xEF\xBB\xBFversion: 1.4.2\nversion: 1.5.0\n", "1.5.0"},
      {"name: demo\r\nversion: 1.4.2\r\n", "1.4.2"},
      {"name: demo\rversion: 1.4.2\rx: y", "1.4.2"},
      {"version: 1.4.2\xFF\n", "0.0.0"},
      {"version: 版本一\n", "版本一"},
  };
  testsupport::TempDir root;
  for (const Case& c : cases) {
    // The trace names the content whose case failed.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(version_from_file(root, c.content), c.expected);
  }
}

// A non-empty stamp is returned exactly as given, "+17" and spaces included; only an empty stamp
// falls back to the file.
TEST(Version, BuildStampComesFirstAndIsTakenUnchanged) {
  testsupport::TempDir root;
  EXPECT_EQ(version_from_file(root, "version: 9.9.9\n", "1.4.2"), "1.4.2");
  EXPECT_EQ(version_from_file(root, "version: 9.9.9\n", "1.4.2+17"), "1.4.2+17");
  EXPECT_EQ(version_from_file(root, "version: 9.9.9\n", " 1.4.2 "), " 1.4.2 ");
  EXPECT_EQ(version_from_file(root, "version: 9.9.9\n", ""), "9.9.9");
}

TEST(Version, MissingOrUnreadableSourcesGiveTheDefault) {
  testsupport::TempDir root;
  auto at = [&] { return root.path(); };
  EXPECT_EQ(trayvane::_version_text("", at), "0.0.0") << "no project file";
  // A folder named like the project file cannot be read as one, so the default comes back.
  fs::create_directory(root / "pubspec.yaml");
  EXPECT_EQ(trayvane::_version_text("", at), "0.0.0") << "a folder of that name";
  // A root callable that throws also yields the default instead of passing the exception on.
  EXPECT_EQ(trayvane::_version_text("", [&]() -> fs::path { throw std::runtime_error("no root"); }), "0.0.0");
}

TEST(Version, BuiltProgramCarriesItsProjectVersion) {
  // The stamp compiled into the program must equal the QS_PROJECT_VERSION macro.
  EXPECT_EQ(trayvane::get_buildstamp(), QS_PROJECT_VERSION);
}

TEST(Version, RepositoryRootIsTheParentOfTheLibraryFolder) {
  // The repository root is found as the parent of the folder that holds libtrayvane.so.
  fs::path dir = trayvane::platform::module_dir();
  EXPECT_TRUE(fs::exists(dir / "libtrayvane.so"));
  EXPECT_EQ(trayvane::_repo_root(), dir.parent_path());
}

}  // namespace
