// Attachments, hooks and item images of the remote API, shared by the
// servers that bind them to their routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/attachments.h"
#include "agent/records.h"
#include "core/core.h"
#include "core/error.h"
#include "net/http_server.h"

namespace corvel::remoteapi {

inline constexpr std::uint64_t kMaxAttachmentBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxAttachments = 20;
// An attached image is inlined into the message when its file is at most
// this large, the message's inlined images stay within kMaxInlineTotal
// together, and it has at most kMaxInlinePixels pixels.
inline constexpr std::uint64_t kMaxInlineImage = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxInlineTotal = 16ull * 1024 * 1024;
inline constexpr std::int64_t kMaxInlinePixels = 20'000'000;

// The user message of a send with attachments: the text with the list of
// files appended, and the PNG, JPEG and GIF attachments within the limits
// as images. Every attachment must lie in `workspace`. On an error the
// message is left out.
core::Result<agent::Message> AttachedMessage(const std::string& workspace, const std::string& text,
                                             const std::vector<agent::FileAttachment>& files);

// The pictures a client sent in Base64 with a message, each at the size a
// model reads it; an image whose data does not decode is refused with a
// sentence that names it, so that none reaches a model whole.
core::Result<std::vector<core::ImagePart>> SentImages(const std::vector<core::ImagePart>& images);

// POST /api/attachments: the body (a stream, at most 64 MiB) is copied into
// the workspace's tmp folder under the `name` query's last part.
void UploadAttachment(net::ResponseWriter& w, net::Request& r, const std::string& workspace);

// GET and POST /api/hooks: the user's hooks file.
void GetHooks(net::ResponseWriter& w, net::Request& r);
void SaveHooks(net::ResponseWriter& w, net::Request& r);

// The images of the transcript item at an index, or nullopt when there is
// no such item.
using ItemImages = std::function<std::optional<std::vector<core::ImagePart>>(std::size_t index)>;

// GET /api/chats/{id}/items/{index}/images/{n}: the image's bytes.
void ItemImage(net::ResponseWriter& w, net::Request& r, const ItemImages& lookup);

}  // namespace corvel::remoteapi
