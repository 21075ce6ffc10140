/*
 * Moves bytes from a writer task to a reader task through a bounded buffer, and hashes byte
 * streams with OpenSSL. Both pipe ends share one mutex and one condition variable, and each change
 * of the buffer or a closed flag wakes the waiting side.
 */
#include "projectsync/stream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace corvel::projectsync {

core::Result<std::size_t> StringReader::Read(char* out, std::size_t size) {
  const std::size_t n = std::min(size, text_.size() - pos_);
  std::memcpy(out, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool IsClosedPipe(const core::Error& e) { return e.Message() == kClosedPipe; }

// Data larger than the free room goes in by parts, so a failed write may already have delivered
// its beginning. Success means the last part is buffered, not yet read.
core::Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return read_closed_ || write_closed_ || buf_.size() < kBuffer; });
    if (read_closed_ || write_closed_) return core::Failure(std::string(kClosedPipe));
    const std::size_t n = std::min(data.size(), kBuffer - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

void Pipe::CloseWrite(std::optional<core::Error> err) {
  std::lock_guard lock(mu_);
  // The first close wins; a later error is ignored.
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  cv_.notify_all();
}

core::Result<std::size_t> Pipe::Read(char* out, std::size_t size) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return read_closed_ || write_closed_ || !buf_.empty(); });
  if (read_closed_) return core::Failure(std::string(kClosedPipe));
  // Empty here means the writer closed, so buffered bytes are delivered before its error or the
  // end.
  if (buf_.empty()) {
    if (write_err_) return core::Unexpected(*write_err_);
    return std::size_t{0};
  }
  const std::size_t n = std::min(size, buf_.size());
  std::copy_n(buf_.begin(), n, out);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  cv_.notify_all();
  return n;
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  buf_.clear();
  cv_.notify_all();
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

// Finishes the context, as Hex does through it, so take one result per object.
std::string Sha256::Bytes() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256::Hex() { return HexLower(Bytes()); }

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned keeps the shift within 0 to 15: 0xAF gives 10 and 15, "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace corvel::projectsync
