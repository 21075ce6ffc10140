// A decoded picture of a tab: screencast frames and their scaled forms.
#pragma once

#include <cstdint>
#include <vector>

namespace corvel::browser {

// A decoded screencast frame, 8-bit RGBA rows.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace corvel::browser
