#include "remoteapi/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "agent/tool_images.h"
#include "agent/user_hooks.h"
#include "agent/workspace_path.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "net/body_stream.h"
#include "platform/fd.h"
#include "remoteapi/files.h"

namespace corvel::remoteapi {
namespace {

using platform::Fd;

// The whole file, when it is a regular file of at most `limit` bytes;
// nullopt when it is larger or grows while it is read.
core::Result<std::optional<std::string>> readSmallFile(const std::string& path, std::uint64_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return core::Unexpected(agent::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return core::Unexpected(agent::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failure("Choose a regular file");
  // Room for the size it has now and one byte more, to see it grew.
  std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(limit, st.st_size)) + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Unexpected(agent::pathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit || got == data.size()) return std::optional<std::string>();
  data.resize(got);
  return std::optional<std::string>(std::move(data));
}

// The type of an image that a message carries inline: PNG, JPEG or GIF
// whose header reads and whose pixel count is within the limit; "" for
// anything else.
std::string_view inlineType(std::string_view bytes) {
  const std::string_view type = SniffImageType(bytes);
  if (type != "image/png" && type != "image/jpeg" && type != "image/gif") return "";
  auto size = agent::imageSize(bytes);
  if (!size || size->width > kMaxInlinePixels / size->height) return "";
  return type;
}

// The sentence of an image that does not decode, `which` naming it.
std::string UnreadableImage(const std::string& which) {
  return which + " cannot be read: the file is damaged or cut short. Remove it from the message, or attach a copy saved "
         "again by an image program.";
}

std::optional<long long> decimal(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

core::Result<agent::Message> AttachedMessage(const std::string& workspace, const std::string& text,
                                             const std::vector<agent::FileAttachment>& files) {
  if (files.size() > kMaxAttachments) return core::Failure("Attach at most 20 files per message");
  agent::Message m;
  m.Role = "user";
  m.Content = text;
  std::vector<agent::FileAttachment> kept;
  std::vector<agent::ImageFile> pictures;
  std::vector<std::string> pictureNames;
  std::uint64_t inlined = 0;
  const std::string home = agent::cleanPath(workspace);
  for (const auto& f : files) {
    if (agent::cleanPath(f.Workspace) != home) return core::Failure("Attached files belong to another workspace");
    auto path = agent::WorkspacePath(workspace, f.Path);
    if (!path) return core::Unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return core::Unexpected(agent::pathError("stat", *path, errno));
    if (!S_ISREG(st.st_mode)) return core::Failure("Choose a regular file");
    std::string_view name = f.Name;
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return core::Failure("Invalid filename");
    }
    kept.push_back(agent::FileAttachment{.Name = std::string(name), .Path = *path, .Workspace = f.Workspace});

    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxInlineImage || inlined + size > kMaxInlineTotal) continue;
    auto bytes = readSmallFile(*path, std::min(kMaxInlineImage, kMaxInlineTotal - inlined));
    if (!bytes) return core::Unexpected(bytes.error());
    if (!*bytes) continue;  // it grew since the look
    if (auto type = inlineType(**bytes); !type.empty()) {
      inlined += (*bytes)->size();
      pictures.push_back(agent::ImageFile{std::move(**bytes), std::string(type)});
      pictureNames.emplace_back(name);
    }
  }
  // An image whose header reads but whose data does not decode goes to no
  // model: the message is refused, saying which file.
  auto images = agent::compactImageFiles(pictures);
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!images[i]) {
      return core::Failure(UnreadableImage("The image \u201c" + pictureNames[i] + "\u201d"));
    }
    m.Images.push_back(std::move(*images[i]));
  }
  m.Content = agent::AttachmentText(text, kept);
  return m;
}

core::Result<std::vector<core::ImagePart>> SentImages(const std::vector<core::ImagePart>& images) {
  std::vector<core::ImagePart> out;
  auto compact = agent::compactImageParts(images);
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (!compact[i]) {
      return core::Failure(UnreadableImage(compact.size() == 1 ? std::string("The message's image")
                                                              : "The message's image " + std::to_string(i + 1)));
    }
    out.push_back(std::move(*compact[i]));
  }
  return out;
}

void UploadAttachment(net::ResponseWriter& w, net::Request& r, const std::string& workspace) {
  if (!core::LimitStreamedBody(w, r, kMaxAttachmentBytes)) return;
  // The copy is made under the name the answer reports: invalid UTF-8
  // becomes U+FFFD here, not only in the JSON.
  net::BodyStream in(r);
  auto saved = agent::CopyAttachment(workspace, core::ValidUTF8(r.QueryValue("name")), in);
  if (!saved) {
    core::Fail(w, 400, in.error() ? "The file did not arrive whole" : saved.error().Message());
    return;
  }
  core::OrderedJson j;
  agent::to_json(j, *saved);
  core::WriteJSON(w, 200, j);
}

void GetHooks(net::ResponseWriter& w, net::Request&) {
  auto text = agent::ReadHooks();
  if (!text) {
    core::Fail(w, 500, text.error().Message());
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["content"] = *text;
  j["path"] = agent::HooksPath();
  j["count"] = agent::HookCount();
  core::WriteJSON(w, 200, j);
}

void SaveHooks(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string content;
  if (!body || !body->is_object() || !core::ReadField(*body, "content", content)) {
    core::Fail(w, 400, "Invalid request");
    return;
  }
  if (auto saved = agent::SaveHooks(content); !saved) {
    core::Fail(w, 400, saved.error().Message());
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["count"] = agent::HookCount();
  core::WriteJSON(w, 200, j);
}

void ItemImage(net::ResponseWriter& w, net::Request& r, const ItemImages& lookup) {
  const auto index = decimal(r.PathValue("index"));
  const auto n = decimal(r.PathValue("n"));
  std::optional<std::vector<core::ImagePart>> images;
  if (index && n && *index >= 0) images = lookup(static_cast<std::size_t>(*index));
  if (!images || *n < 0 || static_cast<std::size_t>(*n) >= images->size()) {
    core::Fail(w, 404, "No such image");
    return;
  }
  const core::ImagePart& image = (*images)[static_cast<std::size_t>(*n)];
  auto bytes = agent::base64Decode(image.data);
  if (!bytes || !image.mime.starts_with("image/")) {
    core::Fail(w, 404, "Unreadable image");
    return;
  }
  // The type comes from the bytes, never from what a client claimed: raster
  // images are shown inline, anything else (SVG, which can carry script)
  // goes out as a download that runs nothing.
  const std::string_view type = SniffImageType(*bytes);
  if (type.empty()) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment");
  } else {
    w.Header().Set("Content-Type", std::string(type));
  }
  w.Header().Set("Cache-Control", "private, max-age=86400");
  w.Header().Set("Content-Security-Policy", "default-src 'none'");
  w.WriteHeader(200);
  w.Write(*bytes);
}

}  // namespace corvel::remoteapi
