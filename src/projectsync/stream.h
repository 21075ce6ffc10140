// Byte streams of a project copy: a reader and a writer interface, an
// in-memory pipe between two tasks, and a streaming SHA-256.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::projectsync {

// A source of bytes. Read gives up to `size` bytes, 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual core::Result<std::size_t> Read(char* out, std::size_t size) = 0;
};

// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual core::Status Write(std::string_view data) = 0;
};

// A reader over a text held in memory.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  core::Result<std::size_t> Read(char* out, std::size_t size) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// A writer that appends to a text.
class StringWriter : public ByteWriter {
 public:
  core::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// The error a pipe's writer gets once the reading end is closed.
inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";
bool IsClosedPipe(const core::Error& e);

// A synchronous in-memory pipe: writes wait until the reader took the
// bytes (at most `kBuffer` bytes wait in between). One writer task and one
// reader task; both ends are closed by their owners.
class Pipe {
 public:
  static constexpr std::size_t kBuffer = 1 << 20;

  // The writing end: Write fails with kClosedPipe once the reader closed.
  core::Status Write(std::string_view data);
  // Ends the stream for the reader: at the end of the buffered bytes it
  // reads `err` when one is given, else the end of the stream.
  void CloseWrite(std::optional<core::Error> err);
  // The reading end.
  core::Result<std::size_t> Read(char* out, std::size_t size);
  // Wakes and fails every later write.
  void CloseRead();

  // Adapters for the stream interfaces.
  class WriteEnd : public ByteWriter {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    core::Status Write(std::string_view data) override { return p_.Write(data); }

   private:
    Pipe& p_;
  };
  class ReadEnd : public ByteReader {
   public:
    explicit ReadEnd(Pipe& p) : p_(p) {}
    core::Result<std::size_t> Read(char* out, std::size_t size) override { return p_.Read(out, size); }

   private:
    Pipe& p_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<core::Error> write_err_;
};

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hexadecimal digits; the digest cannot be updated after.
  std::string Hex();
  // The raw 32 bytes.
  std::string Bytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string HexLower(std::string_view bytes);

}  // namespace corvel::projectsync
