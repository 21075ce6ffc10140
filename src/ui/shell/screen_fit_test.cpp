#include "ui/shell/screen_fit.h"

#include <gtest/gtest.h>

namespace corvel::ui {
namespace {

// The desktop's first window (1180 x 760) on screens of several sizes: it
// fits the available area and starts inside it, title bar side included.
TEST(FirstPlace, TheFirstWindowFitsTheAvailableAreaAndStartsInsideIt) {
  const QSize window(1180, 760);
  struct Case {
    QRect area, want;
  } cases[] = {
      {{0, 0, 1280, 720}, {50, 0, 1180, 720}},            // shorter than the window
      {{0, 32, 1280, 688}, {50, 32, 1180, 688}},          // a panel along the top
      {{0, 0, 1920, 1080}, {370, 160, 1180, 760}},        // room to spare: centred
      {{1920, 0, 1280, 1024}, {1970, 132, 1180, 760}},    // a second screen to the right
      {{0, 0, 1024, 600}, {0, 0, 1024, 600}},             // smaller both ways
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstPlace(window, c.area), c.want) << c.area.x() << "," << c.area.y() << " " << c.area.width() << "x"
                                                  << c.area.height();
  }
}

}  // namespace
}  // namespace corvel::ui
