// Autostart on the stand-in registry (a folder per key under $XDG_CONFIG_HOME).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "autostart.h"
#include "support/temp_dir.h"
#include "trayvane.h"

namespace {

namespace fs = std::filesystem;
using trayvane::platform::RegistryError;
using trayvane::platform::RegKey;
using trayvane::platform::RegValue;

class Autostart : public ::testing::Test {
 protected:
  // Points the registry folder tree at the temporary home; the final 1 overwrites any inherited
  // value.
  void SetUp() override { setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // The folder that holds the Run key's values under the temporary home.
  fs::path run_key_dir() const {
    return home_.path() / "quillmere/registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Run";
  }
  // The key folder must exist before open_current_user, which opens the Run key for setting
  // values.
  RegKey make_run_key() {
    fs::create_directories(run_key_dir());
    return RegKey::open_current_user(trayvane::AUTOSTART_RUN_KEY, trayvane::platform::KeyAccess::set_value);
  }
  // A missing value makes query throw RegistryError with the not-found code. Any other error code
  // fails the test, and the helper still returns false.
  static bool has(const RegKey& key, std::string_view name) {
    try {
      key.query(name);
      return true;
    } catch (const RegistryError& e) {
      EXPECT_EQ(e.code(), trayvane::platform::ERROR_FILE_NOT_FOUND_CODE);
      return false;
    }
  }

  testsupport::TempDir home_;
};

TEST_F(Autostart, LaunchCommandIsTheQuotedExecutableWithoutArguments) {
  // The command is the executable's resolved path in double quotes, with no arguments.
  EXPECT_EQ(trayvane::get_launch_command(), "\"" + fs::read_symlink("/proc/self/exe").string() + "\"");
}

TEST_F(Autostart, WithoutTheRunKeyReadingIsOffAndWritingFailsWithoutCreatingIt) {
  // Only the parent is created, so the Run key itself is absent. Reading reports off, and both on
  // and off throw the not-found error with a non-empty message, leaving no key behind.
  fs::create_directories(run_key_dir().parent_path());
  EXPECT_FALSE(trayvane::is_autostart_enabled());
  for (bool on : {true, false}) {
    try {
      trayvane::set_autostart_enabled(on);
      ADD_FAILURE() << "write succeeded without the key";
    } catch (const RegistryError& e) {
      EXPECT_EQ(e.code(), trayvane::platform::ERROR_FILE_NOT_FOUND_CODE);
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  EXPECT_FALSE(fs::exists(run_key_dir()));
}

TEST_F(Autostart, WritesReplaceOrDeleteTheValueAndAlwaysDeleteTheLegacyOne) {
  RegKey key = make_run_key();
  const RegValue command = trayvane::platform::string_value(trayvane::get_launch_command());
  const RegValue legacy = trayvane::platform::string_value("C:\\old\\Dovecrest.exe");

  // On over an existing value of another type: replaced by the command.
  key.set(trayvane::AUTOSTART_REG_VALUE, RegValue{trayvane::platform::REG_DWORD_TYPE, std::string(4, '\0')});
  key.set(trayvane::LEGACY_AUTOSTART_REG_VALUE, legacy);
  EXPECT_FALSE(trayvane::is_autostart_enabled());
  EXPECT_TRUE(has(key, trayvane::LEGACY_AUTOSTART_REG_VALUE)) << "reading never touches the legacy value";
  trayvane::set_autostart_enabled(true);
  EXPECT_TRUE(trayvane::is_autostart_enabled());
  RegValue stored = key.query(trayvane::AUTOSTART_REG_VALUE);
  EXPECT_EQ(stored.type, trayvane::platform::REG_SZ_TYPE);
  EXPECT_EQ(stored.data, command.data);
  EXPECT_FALSE(has(key, trayvane::LEGACY_AUTOSTART_REG_VALUE));

  // Off deletes it, and the legacy value again; off twice is no error.
  key.set(trayvane::LEGACY_AUTOSTART_REG_VALUE, legacy);
  trayvane::set_autostart_enabled(false);
  EXPECT_FALSE(trayvane::is_autostart_enabled());
  EXPECT_FALSE(has(key, trayvane::AUTOSTART_REG_VALUE));
  EXPECT_FALSE(has(key, trayvane::LEGACY_AUTOSTART_REG_VALUE));
  // Deleting a value that is already gone raises no error.
  EXPECT_NO_THROW(trayvane::set_autostart_enabled(false));
  EXPECT_FALSE(has(key, trayvane::AUTOSTART_REG_VALUE));
}

TEST_F(Autostart, ReadingCountsAnyNonEmptyDataAsOn) {
  RegKey key = make_run_key();
  using namespace trayvane::platform;
  struct Case {
    const char* what;
    RegValue value;
    bool on;
  };
  // z is a single zero byte; the cases are built from it so that embedded zeros survive.
  const std::string z(1, '\0');
  // Zero numbers, empty strings and string lists with no entry read as off. Number 256 has only
  // its second byte set, so more than the first byte is read. Type 3 reads as on with any data at
  // all, even a single zero byte, and as off only with none.
  const std::vector<Case> cases = {
      {"empty string", string_value(""), false},
      {"another program's path", string_value("\"C:\\Other\\app.exe\""), true},
      {"number 0", {REG_DWORD_TYPE, z + z + z + z}, false},
      {"number 1", {REG_DWORD_TYPE, "\x01" + z + z + z}, true},
      {"number 256", {REG_DWORD_TYPE, z + "\x01" + z + z}, true},
      {"64-bit 0", {REG_QWORD_TYPE, std::string(8, '\0')}, false},
      {"empty string list", {REG_MULTI_SZ_TYPE, z + z}, false},
      {"string list with an entry", {REG_MULTI_SZ_TYPE, "a" + z + z + z + z + z}, true},
      {"no bytes of another type", {3, ""}, false},
      {"one zero byte of another type", {3, z}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key.set(trayvane::AUTOSTART_REG_VALUE, c.value);
    EXPECT_EQ(trayvane::is_autostart_enabled(), c.on);
  }
}

TEST(Utf16, RoundTripsAndRefusesMalformedText) {
  using namespace trayvane::platform;
  for (std::string s : {"", "C:\\Program Files\\Quillmere\\QuillmereSync.exe", "同步服务器", "emoji \xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(to_utf8(to_utf16(s)), s);
  }
  // A code point above U+FFFF becomes a surrogate pair.
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
  // A lead byte without its continuation is refused with an exception rather than replaced.
  EXPECT_THROW(to_utf16("\xC3"), std::invalid_argument);
  // string_value stores one two-byte unit per character, low byte first, then a two-byte zero
  // terminator: four bytes for "A".
  EXPECT_EQ(string_value("A").data, std::string("A\0\0\0", 4));
}

}  // namespace
