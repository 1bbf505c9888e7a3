// The wait of a media track for its publication, on the toolkit's clock.

#include <gtest/gtest.h>

#include "room/client/publication_wait.hpp"
#include "support/run_async.hpp"

namespace {

using namespace tl::room;
using namespace std::chrono_literals;

TEST(PublicationWait, LooksAgainUntilFoundOrTheLimit) {
  const struct {
    const char* what;
    int found_at_look;  // 0: never
    bool found;
  } cases[] = {
      {"already there", 1, true},
      {"arrives on the third look", 3, true},
      {"never arrives", 0, false},
  };
  for (const auto& c : cases) {
    int looks = 0;
    bool found = tl::test::run_async(wait_for_publication([&] { return ++looks == c.found_at_look; },
                                                          PublicationWait{std::chrono::milliseconds(200), 10ms}));
    EXPECT_EQ(found, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(looks, c.found_at_look) << c.what;
    } else {
      EXPECT_GE(looks, 2) << c.what << ": looked once and gave up";
    }
  }
}

}  // namespace
