// Loading the server module: folders, configuration from the environment, the payload switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config.h"
#include "logging/check_log.h"
#include "module.h"
#include "support/app_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// nullopt asks ScopedEnv to unset the variable, so load_module falls back to the base folder.
const std::map<std::string, std::optional<std::string>> kClean = {
    {"QUILLMERE_DB", std::nullopt}, {"QUILLMERE_UPLOAD", std::nullopt}, {"QUILLMERE_DEBUG_PAYLOAD", std::nullopt}};

}  // namespace

TEST(ModuleLoad, DefaultsComeFromTheBaseFolder) {
  TempDir base;
  ScopedEnv env(kClean);
  app::load_module(base.path());
  EXPECT_EQ(app::BASE_DIR, base.path());
  EXPECT_EQ(app::INSTANCE_DIR, base.path() / "instance");
  EXPECT_EQ(app::UPLOAD_DIR, base.path() / "uploads");
  // The template folder follows RESOURCE_ROOT, not the base folder passed in.
  EXPECT_EQ(app::TEMPLATE_DIR, app::RESOURCE_ROOT / "templates");
  EXPECT_TRUE(fs::is_directory(base.path() / "instance"));
  EXPECT_TRUE(fs::is_directory(base.path() / "uploads"));
  // The check log exists from the first load on, before anything is written.
  EXPECT_TRUE(fs::exists(base.path() / "instance" / "db_checks.log"));
  EXPECT_EQ(app::Config.DATABASE_URI, "sqlite:///" + (base.path() / "instance" / "sync_server.db").string());
  EXPECT_EQ(app::Config.UPLOAD_FOLDER, (base.path() / "uploads").string());
  EXPECT_EQ(app::Config.MAX_CONTENT_LENGTH, 52428800u);
  EXPECT_FALSE(app::DEBUG_PAYLOAD_LOG);
}

TEST(ModuleLoad, EnvironmentIsTakenAsItIs) {
  TempDir base;
  testsupport::write_file(base.path() / "uploads" / "kept.bin", "old");
  testsupport::write_file(base.path() / "instance" / "other.txt", "old");
  // QUILLMERE_DB is set but empty, which still counts as set.
  ScopedEnv env({{"QUILLMERE_DB", ""}, {"QUILLMERE_UPLOAD", "relative/up"}, {"QUILLMERE_DEBUG_PAYLOAD", std::nullopt}});
  app::load_module(base.path());
  // A set variable wins even when empty, and is not made absolute.
  EXPECT_EQ(app::Config.DATABASE_URI, "");
  EXPECT_EQ(app::Config.UPLOAD_FOLDER, "relative/up");
  // The default folders are still made, and existing contents stay.
  EXPECT_TRUE(fs::is_directory(base.path() / "uploads"));
  EXPECT_EQ(testsupport::read_file(base.path() / "uploads" / "kept.bin"), "old");
  EXPECT_EQ(testsupport::read_file(base.path() / "instance" / "other.txt"), "old");
}

TEST(ModuleLoad, DebugPayloadSwitch) {
  // A value of nullopt means the variable is unset.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{" On ", true}, {"TRUE", true}, {"1", true},      {"yes", true}, {"on\t", true},
               {"\u00a0on\u3000", true}, {"\u2003TRUE\u2028", true}, {"o\u00a0n", false},
               {"2", false},   {"enabled", false}, {"", false}, {std::nullopt, false}, {"0", false}};
  for (const auto& c : cases) {
    TempDir base;
    ScopedEnv env({{"QUILLMERE_DEBUG_PAYLOAD", c.value}});
    app::load_module(base.path());
    EXPECT_EQ(app::DEBUG_PAYLOAD_LOG, c.on) << (c.value ? *c.value : "<unset>");
  }
}
