#include "panel/page_route.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(FillPageTest, FillsEachPlaceholderOnceInOrder) {
  struct Case {
    std::string name, page, token, version, state, want;
  };
  const std::vector<Case> cases = {
      {"all three", "t=__TOKEN__ v=__VERSION__ s=__STATE__", "abc", "0.1.1", "{}",
       "t=abc v=0.1.1 s={}"},
      {"only the first occurrence", "__TOKEN__ __TOKEN__", "abc", "", "", "abc __TOKEN__"},
      // The token is filled before the version, so a version placeholder inside the token's
      // value is filled by the next step, and a state placeholder inside the snapshot is not.
      {"order", "__TOKEN__|__VERSION__|__STATE__", "__VERSION__", "9", "__STATE__",
       "9|__VERSION__|__STATE__"},
      {"script end in the state", "<script>x=__STATE__</script>", "", "",
       "{\"a\":\"</script><!--</\"}", "<script>x={\"a\":\"<\\/script><!--<\\/\"}</script>"},
      {"missing placeholder", "nothing here", "abc", "1", "{}", "nothing here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillPage(c.page, c.token, c.version, c.state), c.want);
  }
}

}  // namespace
}  // namespace nubo
