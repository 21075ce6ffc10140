// A tab streamed to remote viewers: the framed stream (a kind byte "S" or
// "F", a 4-byte big-endian length, the payload), the state record it
// carries, each viewer's one-slot mailbox, and the JPEG form of frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "browser/image.h"
#include "core/json.h"

namespace corvel::browser {

// Bytes shared by every viewer they go to.
using SharedBytes = std::shared_ptr<const std::string>;

// The agent's last pointer position, in viewport CSS pixels.
struct phoneCursor {
  double x = 0;
  double y = 0;
  bool operator==(const phoneCursor&) const = default;
};
void to_json(core::OrderedJson& j, const phoneCursor& c);  // {"x":…,"y":…}

// The state record of the stream.
struct PhoneState {
  bool Adaptive = false;
  bool Mobile = false;
  bool Native = false;
  double PixelRatio = 0;
  std::string URL{};
  std::string Title{};
  bool Loading = false;
  int Width = 0;
  int Height = 0;
  std::optional<phoneCursor> Cursor{};
  bool operator==(const PhoneState&) const = default;
};

// Keys in order; `native` left out when false, `cursor` when absent.
std::string phoneStateText(const PhoneState& s);

// One viewer of one tab: the newest frame and the newest state not yet
// sent. A newer value replaces an unsent older one, so producers never
// wait and a slow viewer skips frames instead of queueing them.
class phoneWatcher {
 public:
  explicit phoneWatcher(bool lossless) : lossless(lossless) {}

  const bool lossless;  // wants the browser's PNG frames rather than JPEG

  // Stores the frame and/or state (a null one leaves the stored one) and
  // wakes the stream.
  void put(SharedBytes frame, SharedBytes state);
  // The stored frame and state (either may be null), cleared.
  std::pair<SharedBytes, SharedBytes> take();
  // Waits until something was put, `stop` is requested or `until` passes;
  // true when woken by a put.
  bool wait(std::stop_token stop, std::chrono::steady_clock::time_point until);
  // Called (outside the lock) after every put, for a stream that waits
  // without a thread; null removes it.
  void onPut(std::function<void()> wake);

 private:
  std::shared_ptr<const std::function<void()>> wakeFn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  SharedBytes frame_;
  SharedBytes state_;
  bool wake_ = false;
};

// Viewers' JPEG frames are at most this wide, at this quality.
inline constexpr int kPhoneFrameWidth = 1080;
inline constexpr int kPhoneFrameQuality = 72;

// The width and height in a JPEG's header; nullopt when it is not a JPEG.
std::optional<std::pair<int, int>> JPEGSize(std::string_view bytes);

// Decodes a JPEG into RGBA (the fourth byte 255) at the smallest scale of
// eighths (1/8 to 8/8) that is at least `minWidth` wide, full size for 0;
// nullopt when it is not a readable JPEG.
std::optional<Image> DecodeJPEG(std::string_view bytes, int minWidth = 0);

// The JPEG viewers get of a screencast frame as the browser sent it: a JPEG
// at most 1080 wide goes as it is; any other frame is decoded (a JPEG at a
// reduced scale) and made by phoneJPEG. With `decoded`, the frame's pixels
// decoded already are used. Nullopt when the frame cannot be read.
std::optional<std::string> phoneFrameOf(std::string_view frame, const Image* decoded = nullptr);

// Buffers the scale reuses from one frame to the next.
struct PhoneScratch {
  std::vector<std::uint16_t> mid;
  std::vector<std::uint32_t> acc;
  Image scaled;
};

// The JPEG form of a frame: at most 1080 pixels wide (scaled with a
// triangle filter, the height rounded down), quality 72. Nullopt when it
// cannot be encoded. With `scratch`, its buffers are used and kept.
std::optional<std::string> phoneJPEG(const Image& image, PhoneScratch* scratch = nullptr);

// `image` scaled down to width x height (each at most the image's own and
// at least 1) with a triangle filter whose support spans the scale, edges
// clamped, in fixed point; the fourth byte of each pixel is ignored and
// comes out 255.
Image scaleDownRGBX(const Image& image, int width, int height);
// The same into `scratch.scaled`, reusing its buffers.
void scaleDownRGBX(const Image& image, int width, int height, PhoneScratch& scratch);

}  // namespace corvel::browser
