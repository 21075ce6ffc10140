// What a message carries besides its text: images (decoded, reduced to at
// most 1536 pixels on the longer side, held as base64 PNG) and files
// (copied into the workspace's tmp folder), what blocks sending them, and
// the desktop's file chooser.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attachments.h"
#include "agent/tool_images.h"
#include "core/core.h"
#include "core/error.h"
#include "ui/shell/pick_request.h"

class QWidget;

namespace corvel::ui {

// Longer side above which an attached image is scaled down.
inline constexpr int kAttachImageSide = 1536;
// Most bytes read from a picked image file.
inline constexpr std::size_t kAttachImageBytes = 26'214'400;

// Decodes PNG, JPEG, GIF, BMP or WebP bytes; any failure is "Unsupported
// image format".
core::Result<agent::Pixels> DecodeAttachmentImage(std::string_view bytes);
// The size an image is stored at: its own up to 1536 on the longer side,
// else scaled to 1536 there.
std::pair<int, int> AttachmentSize(int width, int height);
// The image as the message carries it: scaled (Catmull-Rom) when needed,
// PNG, standard base64.
core::Result<core::ImagePart> AttachmentImage(const agent::Pixels& image);
// Reads at most 25 MiB of a picked image file.
core::Result<std::string> ReadImageFile(const std::string& path);

// Copies one file into the workspace's tmp folder. Anything but a regular
// file (folder, link, device, pipe, socket) fails with "Choose a regular
// file".
core::Result<agent::FileAttachment> CopyAttachmentFrom(const std::string& workspace, const std::string& path);

// What blocks sending the attachments, or "".
std::string AttachmentProblem(int filesAttaching, const std::vector<agent::FileAttachment>& files,
                              const std::string& workspace);

// The toolkit's dialog: the chosen paths (empty when cancelled) or an
// error. It yields one path, also for a request with `multiple`.
using FileDialog = std::function<core::Result<std::vector<std::string>>(QWidget* window, const PickRequest&)>;
FileDialog QtFileDialog();

// A platform's native chooser: (portal handle, request) to paths or an
// error; this desktop has none and reports "no native file chooser".
using NativeChooser = std::function<core::Result<std::vector<std::string>>(const std::string& handle, const PickRequest&)>;
inline constexpr std::string_view kNoNativeChooser = "no native file chooser";

// "x11:" and the window's identifier in lower-case hexadecimal on X11;
// otherwise "".
std::string PortalHandle(QWidget* window);

}  // namespace corvel::ui
