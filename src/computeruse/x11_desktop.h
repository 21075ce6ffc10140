// The desktop of an X11 display: XShm capture with the XFixes cursor,
// XRandR monitors, XTest input, EWMH windows (XQueryTree without a window
// manager) and AT-SPI2 accessibility.
#pragma once

#include <memory>
#include <string>

#include "computeruse/desktop.h"

namespace corvel::computeruse {

// Opens the display named by `display` ($DISPLAY when empty). Fails with a
// sentence when the session is Wayland-only or the display cannot be opened.
core::Result<std::unique_ptr<Desktop>> OpenX11Desktop(const std::string& display = {});

// PNG of 32-bit pixels in B, G, R, X byte order (the X server's usual
// TrueColor layout), rows `stride` bytes apart.
std::string encodeBGRXPNG(const unsigned char* pixels, int width, int height, int stride);

// The accessibility back end over AT-SPI2 on the session bus.
std::unique_ptr<Accessibility> NewAtspiAccessibility();

}  // namespace corvel::computeruse

namespace corvel::computeruse {
// The control-type name ("ControlType.Button") for an AT-SPI role value.
std::string controlTypeOfRole(int role);
}  // namespace corvel::computeruse
