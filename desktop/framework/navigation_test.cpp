// Where the view may go: only the application's own origin stays in it.
#include "desktop/framework/navigation.hpp"

#include <gtest/gtest.h>

namespace halvane::framework {
namespace {

TEST(Navigation, MainFrameStaysOnTheAppOrigin) {
  struct Case {
    const char* uri;
    Route main;
    Route window;
  } cases[] = {
      {"halvane://localhost/index.html", Route::stay, Route::refuse},
      {"halvane://localhost", Route::stay, Route::refuse},
      {"halvane://localhost#routing", Route::stay, Route::refuse},
      {"halvane://localhost.evil/", Route::refuse, Route::refuse},
      {"halvane://other/", Route::refuse, Route::refuse},
      {"https://example.com/a", Route::open_outside, Route::open_outside},
      {"HTTP://example.com/", Route::open_outside, Route::open_outside},
      {"file:///etc/passwd", Route::refuse, Route::refuse},
      {"javascript:alert(1)", Route::refuse, Route::refuse},
      {"data:text/html,x", Route::refuse, Route::refuse},
      {"about:blank", Route::refuse, Route::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_navigation(c.uri, true), c.main) << c.uri;
    EXPECT_EQ(route_new_window(c.uri), c.window) << c.uri;
  }
  EXPECT_EQ(route_navigation("about:blank", false), Route::stay);
  EXPECT_EQ(route_navigation("https://example.com/", false), Route::refuse);
}

}  // namespace
}  // namespace halvane::framework
