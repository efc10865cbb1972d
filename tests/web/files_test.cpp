/*
 * Checks two path helpers against tables of inputs. safe_join must give the folder and relative
 * part joined as written, keeping "./" pieces and backslashes inside names. It must give nothing
 * when the relative part is empty, rooted, has a drive prefix or a NUL byte, or steps up with
 * "..", even between backslashes. secure_filename must squeeze any name into one flat name,
 * dropping non-ASCII bytes and characters like ";|<>", and may end up empty.
 */
#include "web/files.h"

#include <gtest/gtest.h>

using app::web::safe_join;
using app::web::secure_filename;
namespace fs = std::filesystem;

TEST(SafeJoin, StaysInsideTheFolder) {
  const fs::path folder = "/srv/uploads";
  struct Case {
    std::string relative;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a.png", "/srv/uploads/a.png"},
      {"Users/me/cat.png", "/srv/uploads/Users/me/cat.png"},
      {"a/./b.txt", "/srv/uploads/a/./b.txt"},
      {"...", "/srv/uploads/..."},
      {"中文/名字.txt", "/srv/uploads/中文/名字.txt"},
      {"a\\b.txt", "/srv/uploads/a\\b.txt"},  // a plain name on this system
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"//server/share", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"..\\x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"C:/Windows/win.ini", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = safe_join(folder, c.relative);
    if (c.expected) {
      EXPECT_TRUE(got) << c.relative;
      // EXPECT_TRUE does not stop the test, so skipping here keeps the dereference below from
      // touching an empty optional.
      if (!got) continue;
      EXPECT_EQ(got->string(), *c.expected);
    } else {
      EXPECT_FALSE(got) << c.relative << " -> " << (got ? got->string() : "");
    }
  }
}

TEST(SafeJoin, WorksWithRelativeFolders) {
  EXPECT_EQ(safe_join("uploads", "x/y.bin")->string(), "uploads/x/y.bin");
  EXPECT_EQ(safe_join(".", "y.bin")->string(), "./y.bin");
  // The shared "uploads" prefix does not make "../uploads2" count as inside: the ".." alone
  // refuses it.
  EXPECT_FALSE(safe_join("uploads", "../uploads2/y.bin"));
}

TEST(SecureFilename, ReducesToOneSafeName) {
  // Leading dots and underscores go after the non-ASCII bytes are dropped, which is why "中文.txt"
  // ends as "txt".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My cool movie.mov", "My_cool_movie.mov"},
      {"../../../etc/passwd", "etc_passwd"},
      {"C:\\Users\\me\\cat.png", "C_Users_me_cat.png"},
      {"i contain cool \xc3\xbcml\xc3\xa4uts.txt", "i_contain_cool_mluts.txt"},
      {"  spaced   out  ", "spaced_out"},
      {".hidden", "hidden"},
      {"__init__.py", "init__.py"},
      {"a;b|c<d>.txt", "abcd.txt"},
      {"中文.txt", "txt"},
      {"中文", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(secure_filename(input), expected) << input;
}
