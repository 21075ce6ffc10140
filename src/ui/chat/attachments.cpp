/*
 * Turns a picked image into a base64 PNG message part and copies other picked files into the
 * workspace. An image goes from bytes to pixels in DecodeAttachmentImage, then through
 * AttachmentImage, which asks AttachmentSize whether to scale it before encoding. Expected
 * failures come back as core::Result values whose text can be shown to the user. Nothing is kept
 * between calls, so the caller holds the attached files and passes them to AttachmentProblem
 * before sending.
 */
#include "ui/chat/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QWidget>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>

#include <fmt/format.h>

#include "platform/files.h"

namespace corvel::ui {
namespace {

bool LooksLikeTIFF(std::string_view b) {
  // The length 4 is spelled out because both marks contain a NUL, where a string_view built from
  // the bare literal would end.
  return b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4));
}

std::string Clean(const std::string& path) {
  // Works on the text alone, without touching the disk: "/w/a/../b/" becomes "/w/b/", then "/w/b".
  // The size check in the loop keeps the root "/" from becoming empty.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

core::Result<agent::Pixels> DecodeAttachmentImage(std::string_view bytes) {
  // Tested before decoding, so TIFF is refused whatever the decoder itself accepts.
  if (LooksLikeTIFF(bytes)) return core::Failure("Unsupported image format");
  auto pixels = agent::decodeImage(bytes);
  if (!pixels) return core::Failure("Unsupported image format");
  return pixels;
}

std::pair<int, int> AttachmentSize(int width, int height) {
  const int m = std::max(width, height);
  if (m <= kAttachImageSide) return {width, height};
  // One factor for both sides keeps the proportions, and adding 0.5 before floor rounds to the
  // nearest pixel: 2048 x 1001 gives 0.75, so 1536 x 751.
  const float s = float(kAttachImageSide) / float(m);
  return {int(std::floor(float(width) * s + 0.5f)), int(std::floor(float(height) * s + 0.5f))};
}

core::Result<core::ImagePart> AttachmentImage(const agent::Pixels& image) {
  auto [w, h] = AttachmentSize(image.width, image.height);
  std::string png;
  if (w != image.width || h != image.height) {
    auto encoded = agent::encodePNG(agent::resizeImage(image, w, h));
    if (!encoded) return core::Unexpected(encoded.error());
    png = std::move(*encoded);
  } else {
    auto encoded = agent::encodePNG(image);
    if (!encoded) return core::Unexpected(encoded.error());
    png = std::move(*encoded);
  }
  // Even an image that keeps its size was encoded again above, so the type is PNG whatever format
  // was picked.
  return core::ImagePart{"image/png", agent::base64Encode(png)};
}

core::Result<std::string> ReadImageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  std::string bytes;
  const core::Status read =
      platform::ReadPieces(fd, path, kAttachImageBytes, [&bytes](std::string_view piece) { bytes += piece; });
  ::close(fd);
  // A failed read drops the pieces gathered so far; the caller never gets a partial image.
  if (!read) return core::Unexpected(read.error());
  return bytes;
}

core::Result<agent::FileAttachment> CopyAttachmentFrom(const std::string& workspace, const std::string& path) {
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a pipe from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP.
    if (errno == ELOOP) return core::Failure("Choose a regular file");
    return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Failure(fmt::format("stat {}: {}", path, core::ErrnoText(err)));
  }
  // Checks the open descriptor rather than the path, so the file tested is the one copied, even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Failure("Choose a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream in(&file);
  return agent::CopyAttachment(workspace, BaseName(path), in);
}

std::string AttachmentProblem(int filesAttaching, const std::vector<agent::FileAttachment>& files,
                              const std::string& workspace) {
  if (filesAttaching > 0) return "Files are still being copied. Wait before sending.";
  const std::string here = Clean(workspace);
  for (const auto& f : files) {
    // Both sides are normalized, so "/w/p/" and "/w/p" count as the same workspace.
    if (Clean(f.Workspace) != here) {
      return "Attached files belong to another workspace. Remove them or return to that workspace before sending.";
    }
  }
  return {};
}

FileDialog QtFileDialog() {
  return [](QWidget* window, const PickRequest& request) -> core::Result<std::vector<std::string>> {
    QString start;
    if (!request.start.empty() && QDir(QString::fromStdString(request.start)).isReadable()) {
      start = QString::fromStdString(request.start);
    }
    QString chosen;
    if (request.folder) {
      chosen = QFileDialog::getExistingDirectory(window, QString(), start);
    } else {
      QString filter;
      if (!request.extensions.empty()) {
        QStringList patterns;
        // Each extension must bring its own dot: ".png" and ".jpg" make "*.png *.jpg".
        for (const auto& ext : request.extensions) patterns << "*" + QString::fromStdString(ext);
        filter = patterns.join(' ');
      }
      chosen = QFileDialog::getOpenFileName(window, QString(), start, filter);
    }
    // Cancelling is a success with no paths, so callers must not take element 0 unchecked.
    if (chosen.isEmpty()) return std::vector<std::string>{};
    return std::vector<std::string>{chosen.toStdString()};
  };
}

std::string PortalHandle(QWidget* window) {
  if (!window || QGuiApplication::platformName() != "xcb") return {};
  // Asking for winId makes Qt create the native window if it has none yet.
  return fmt::format("x11:{:x}", static_cast<unsigned long long>(window->winId()));
}

}  // namespace corvel::ui
