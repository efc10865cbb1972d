// Local addresses, bind lines and the tray tooltip's cutting rules (lengths in code points).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "addresses.h"
#include "trayvane.h"

namespace {

using trayvane::_fit_tooltip;

// Concatenates n copies of unit. With a multi-byte unit the byte length grows faster than the code
// point count that the tooltip rules use.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
std::string xs(std::size_t n) { return repeat("x", n); }

// The display name "Quillmere 同步服务器" is 15 code points; with its line feed, 16.
TEST(TrayTooltip, CuttingRules) {
  const std::string name = std::string(trayvane::APP_DISPLAY_NAME) + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string expected;
  };
  // The limit is 127 code points. With the 16-point name line, 111 body points make exactly 127,
  // while 112 make 128, so the name is dropped. When cutting, whole lines are taken from the front
  // while the taken text plus "\n..." stays within 127: 61 + 1 + 61 + 4 = 127 fits, but 61 + 1 +
  // 62 + 4 = 128 does not. Taking stops at the first line that does not fit, even if a later one
  // would.
  const std::vector<Case> cases = {
      {"full text of exactly 127 keeps the name", {xs(111)}, name + xs(111)},
      {"Chinese counts one per character", {repeat("同", 111)}, name + repeat("同", 111)},
      {"full text of 128 drops the name", {xs(112)}, xs(112)},
      {"body of exactly 127 is kept whole", {xs(63), xs(63)}, xs(63) + "\n" + xs(63)},
      {"body of 128 is cut", {xs(60), xs(60), xs(6)}, xs(60) + "\n" + xs(60) + "\n..."},
      {"taken lines and ending of exactly 127", {xs(61), xs(61), xs(10)}, xs(61) + "\n" + xs(61) + "\n..."},
      {"a last line one longer is not taken", {xs(61), xs(62), xs(10)}, xs(61) + "\n..."},
      {"a first line of 123 still fits", {xs(123), xs(10)}, xs(123) + "\n..."},
      {"a first line of 124 leaves the ending alone", {xs(124), xs(10)}, "\n..."},
      {"a line that does not fit ends the cut", {xs(60), xs(100), xs(1)}, xs(60) + "\n..."},
      {"Chinese lines are cut by characters", {repeat("同", 61), repeat("同", 61), xs(10)},
       repeat("同", 61) + "\n" + repeat("同", 61) + "\n..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_fit_tooltip(c.lines), c.expected);
  }
}

TEST(TrayTooltip, ForASpecificHost) {
  EXPECT_EQ(trayvane::format_tray_tooltip(9900, "127.0.0.1"), std::string(trayvane::APP_DISPLAY_NAME) + "\n127.0.0.1:9900");
}

// The fixture saves ROUTE_PROBE_ADDRESS when it is built and restores it in TearDown, so a probe
// set by one test cannot reach the next.
class LocalAddresses : public ::testing::Test {
 protected:
  void TearDown() override { trayvane::ROUTE_PROBE_ADDRESS = saved_; }
  std::string saved_ = trayvane::ROUTE_PROBE_ADDRESS;
};

TEST_F(LocalAddresses, ListStartsWithLoopbackAndHoldsDistinctUsableIpv4Addresses) {
  // Even an unparsable probe yields a list: loopback first, no duplicates, nothing from 0.x or
  // 169.254.x, and dotted IPv4 forms only.
  for (const char* probe : {"127.0.0.1", "127.8.9.10", "not an address"}) {
    SCOPED_TRACE(probe);
    trayvane::ROUTE_PROBE_ADDRESS = probe;
    auto list = trayvane::get_local_ipv4_addresses();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "127.0.0.1");
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size()) << "distinct";
    for (const std::string& a : list) {
      EXPECT_FALSE(a.starts_with("0.") || a.starts_with("169.254.")) << a;
      EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
      EXPECT_EQ(a.find(':'), std::string::npos) << a;
    }
  }
}

TEST_F(LocalAddresses, BindLines) {
  // The probe is fixed before the expected list is built, so the list and format_bind_lines see
  // the same addresses.
  trayvane::ROUTE_PROBE_ADDRESS = "127.0.0.1";
  std::vector<std::string> wildcard;
  for (const std::string& a : trayvane::get_local_ipv4_addresses()) wildcard.push_back(a + ":9900");

  struct Case {
    const char* host;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", wildcard},
      {"   ", wildcard},
      {"0.0.0.0", wildcard},
      {" 0.0.0.0\t", wildcard},
      {"*", wildcard},
      {"\n* ", wildcard},
      {"127.0.0.1", {"127.0.0.1:9900"}},
      {" 192.168.1.5 ", {"192.168.1.5:9900"}},
      {"::", {":::9900"}},
      {"localhost", {"localhost:9900"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("host '") + c.host + "'");
    EXPECT_EQ(trayvane::format_bind_lines(9900, c.host), c.expected);
  }
}

}  // namespace
