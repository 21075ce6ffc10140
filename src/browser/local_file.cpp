/*
 * Opens a local file and turns it into the answer to a browser request. OpenLocalFile takes the
 * descriptor and its fstat record together, and LocalFileResponse decides from that record and
 * reads from that descriptor. The path is not opened a second time; after the open it serves only
 * for error texts and for LocalMimeType, which looks at the name and not the content. Failures
 * come back as results with a message that names the path.
 */
#include "browser/local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "browser/tab.h"
#include "core/text.h"

namespace corvel::browser {

core::Result<std::shared_ptr<const LocalFile>> OpenLocalFile(const std::string& path) {
  auto file = std::make_shared<LocalFile>();
  // Not blocking: a pipe (or a file that became one) is refused below
  // instead of waiting for a writer.
  file->fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // fstat runs only when the open succeeded, so errno belongs to whichever call failed. Folders
  // pass here too, since they can be opened read-only.
  if (file->fd.fd < 0 || ::fstat(file->fd.fd, &file->st) != 0) {
    return core::Failure(fmt::format("Unable to open {}: {}", path, core::ErrnoText(errno)));
  }
  return file;
}

// The returned view points into static literals, so it stays valid after the call and does not
// depend on `path`.
std::string_view LocalMimeType(std::string_view path) {
  // The array size has to follow the rows: with more rows than the count it does not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kTypes = {{
      {"html", "text/html"},        {"htm", "text/html"},         {"shtml", "text/html"},
      {"shtm", "text/html"},        {"xhtml", "application/xhtml+xml"}, {"xht", "application/xhtml+xml"},
      {"xhtm", "application/xhtml+xml"}, {"css", "text/css"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"}, {"xml", "text/xml"},
      {"txt", "text/plain"},        {"text", "text/plain"},       {"csv", "text/csv"},
      {"vtt", "text/vtt"},          {"svg", "image/svg+xml"},     {"svgz", "image/svg+xml"},
      {"png", "image/png"},         {"apng", "image/apng"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},   {"wasm", "application/wasm"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"ogv", "video/ogg"},         {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},        {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"flac", "audio/flac"},
  }};
  // Cutting the folders off first keeps a dot in a folder name from counting: "/a.b/readme" has no
  // extension. Only the last dot matters, so "x.tar.gz" is looked up as "gz", which is not listed
  // and gives "".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string extension = core::ToLowerAscii(name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return {};
}

core::Result<core::Json> LocalFileResponse(const std::string& id, const std::string& url, const std::string& path,
                                           const LocalFile& file) {
  core::Json headers = core::Json::array();
  if (file.folder()) {
    const auto query = url.find('?');
    const std::string location = url.substr(0, query) + "/" + (query == std::string::npos ? "" : url.substr(query));
    headers.push_back({{"name", "Location"}, {"value", location}});
    return core::Json{{"requestId", id}, {"responseCode", 301}, {"responseHeaders", headers}};
  }
  if (!S_ISREG(file.st.st_mode)) return core::Failure(fmt::format("{} is neither a file nor a folder", path));
  // Refuses by the size at opening time before any byte is read. Exactly 64 MiB still passes.
  if (file.st.st_size > kMaxLocalFile) {
    return core::Failure(fmt::format("{} is larger than {} MiB, more than a tab loads", path, kMaxLocalFile >> 20));
  }
  std::string data;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // Reading at the offset data.size() leaves the descriptor's own position alone, so the same
    // opened file can be answered again from its start. Short reads just continue from there, and
    // an empty file ends at once with an empty body.
    const ssize_t n = ::pread(file.fd.fd, buf.data(), buf.size(), static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Failure(fmt::format("Unable to read {}: {}", path, core::ErrnoText(errno)));
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
    // Checked again because the file may have grown since fstat; this bounds the memory to the
    // limit plus one 64 KiB buffer.
    if (static_cast<std::int64_t>(data.size()) > kMaxLocalFile) {
      return core::Failure(fmt::format("{} is larger than {} MiB, more than a tab loads", path, kMaxLocalFile >> 20));
    }
  }
  if (const std::string_view type = LocalMimeType(path); !type.empty()) {
    headers.push_back({{"name", "Content-Type"}, {"value", std::string(type)}});
  }
  // The bytes may be no valid UTF-8, which a JSON string cannot hold, so the body goes as base64.
  return core::Json{{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers},
                    {"body", EncodeBase64(data)}};
}

}  // namespace corvel::browser
