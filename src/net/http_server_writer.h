// How a handler's answer reaches the wire (Writer) and how it reads the
// request body (BodyReader), both through their connection.
#pragma once

#include <algorithm>
#include <charconv>

#include "net/http_server_internal.h"

namespace corvel::net::detail {

template <class Stream>
class Connection;

template <class S>
class Writer final : public ResponseWriter {
 public:
  // An `in_memory` writer keeps the whole answer for the I/O thread to write
  // after the handler returned (handlers that run on the I/O thread itself).
  Writer(Connection<S>& conn, Exchange& ex, bool head, bool in_memory = false)
      : conn_(conn),
        ex_(ex),
        head_(head),
        http11_(ex.http11),
        keep_alive_(ex.keep_alive),
        in_memory_(in_memory) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  bool Write(std::string_view data) override {
    if (Gone()) return false;
    if (shared_) {  // the shared body is the whole body
      overflow_ = true;
      return false;
    }
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return true;
    if (head_) {
      held_ += data.size();
      return true;
    }
    if (!head_sent_) {
      hold_.append(data);
      auto declared = ParseLength(headers_.Get("Content-Length"));
      if (declared && hold_.size() > *declared) {
        hold_.resize(*declared);
        overflow_ = true;
      }
      if (hold_.size() <= kHoldBytes || in_memory_) return !overflow_;
      SendHead(false);
      return Push() && !overflow_;
    }
    Append(data);
    if (out_.size() >= kOutBytes) return Push() && !overflow_;
    return !overflow_;
  }

  bool WriteShared(SharedPiece body) override {
    // Kept aside only where the I/O thread writes the answer itself, and
    // only as the whole body; otherwise copied as Write does.
    if (!body || !in_memory_ || head_ || head_sent_ || !hold_.empty() || shared_ || Gone() ||
        headers_.Has("Content-Length")) {
      return ResponseWriter::WriteShared(std::move(body));
    }
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return true;
    const std::size_t size = body->Body().size();
    headers_.Set("Content-Length", std::to_string(size));
    written_ = size;
    shared_ = std::move(body);
    return true;
  }

  bool Flush() override {
    if (Gone()) return false;
    if (in_memory_) return true;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(false);
    return Push();
  }

  bool HeaderWritten() const override { return status_ != 0; }
  bool HeadSent() const { return head_sent_; }

  void Stream(std::shared_ptr<StreamSource> source) override {
    if (stream_) stream_->Stop();
    stream_ = std::move(source);
  }

  // The source a handler handed the rest of its answer to, taken.
  std::shared_ptr<StreamSource> TakeStream() { return std::move(stream_); }
  bool IsHead() const { return head_; }
  // The answer an in-memory writer kept, taken: the head and any body
  // written, and the shared body that follows them (null when none).
  std::string TakeAnswer() { return std::exchange(out_, {}); }
  SharedPiece TakeSharedBody() { return std::move(shared_); }

  // For a stream served on the connection's I/O thread once the handler
  // returned (the worker no longer touches the writer): the head and what
  // the handler wrote before, then each piece as the answer frames it, then
  // the end.
  std::string BeginStream() {
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(false);
    return std::exchange(out_, {});
  }
  // A shared piece of a stream, framed for the wire without copying it: as
  // its chunk, or as it is (up to a set Content-Length, past which the rest
  // is dropped).
  std::string_view StreamView(const SharedBytes& piece) {
    std::string_view data = piece.Body();
    if (chunked_) {
      written_ += data.size();
      return piece.Chunk();
    }
    if (declared_length_) data = data.substr(0, *declared_length_ - std::min(written_, *declared_length_));
    written_ += data.size();
    return data;
  }
  std::string_view StreamEnd() const { return chunked_ ? "0\r\n\r\n" : ""; }

  // Starts over after a handler failed before anything went out.
  void Reset() {
    headers_ = Headers{};
    status_ = 0;
    hold_.clear();
    held_ = 0;
    overflow_ = false;
    shared_.reset();
    written_ = 0;
  }

  // Completes the answer after the handler returned; false when the
  // connection cannot carry another request.
  bool Finish() {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(true);
    if (chunked_) out_ += "0\r\n\r\n";
    if (!Push()) return false;
    if (declared_length_ && written_ != *declared_length_ && !head_ && BodyAllowed(status_)) {
      return false;  // the body did not match its Content-Length
    }
    return !close_;
  }

 private:
  bool Gone() const { return failed_ || ex_.stop.stop_requested(); }

  void Append(std::string_view data) {
    if (declared_length_ && written_ + data.size() > *declared_length_) {
      // More than the handler's Content-Length: the rest is dropped and the
      // write reports failure.
      data = data.substr(0, *declared_length_ - written_);
      overflow_ = true;
    }
    if (data.empty()) return;
    written_ += data.size();
    if (chunked_) {
      char size[20];
      auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
      out_.append(size, res.ptr);
      out_ += "\r\n";
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
  }

  void SendHead(bool final) {
    head_sent_ = true;
    headers_.Remove("Transfer-Encoding");
    if (headers_.Has("Content-Length")) {
      declared_length_ = ParseLength(headers_.Get("Content-Length"));
      if (!declared_length_) headers_.Remove("Content-Length");
    }
    if (!BodyAllowed(status_)) {
      headers_.Remove("Content-Length");
    } else if (declared_length_) {
      // The handler framed the body itself.
    } else if (final) {
      std::size_t n = head_ ? held_ : hold_.size();
      if (!head_ || n > 0) headers_.Set("Content-Length", std::to_string(n));
    } else if (head_) {
      // No body follows a HEAD answer, not even a chunked one.
    } else if (http11_) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
    for (const auto& v : headers_.Values("Connection")) {
      if (v.find("close") != std::string::npos) close_ = true;
    }
    // A body left unread (a refusal on the head) ends the connection: the
    // next request would start somewhere inside it.
    if (!keep_alive_ || conn_.Closing() || !ex_.body_done.load()) close_ = true;
    if (close_) {
      headers_.Set("Connection", "close");
    } else if (!http11_) {
      headers_.Set("Connection", "keep-alive");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    out_ = HeadText(status_, http11_, headers_);
    std::string held = std::move(hold_);
    hold_.clear();
    if (!head_) Append(held);
  }

  bool Push() {
    if (failed_) return false;
    if (out_.empty() || in_memory_) return true;
    if (!conn_.WriteFromWorker(ex_, out_)) {
      failed_ = true;
      return false;
    }
    out_.clear();
    return true;
  }

  Connection<S>& conn_;
  Exchange& ex_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  bool in_memory_;

  Headers headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool overflow_ = false;
  std::string hold_;       // body before the head went out
  std::size_t held_ = 0;   // body bytes a HEAD handler wrote
  std::string out_;        // bytes ready for the socket
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::shared_ptr<StreamSource> stream_;
  SharedPiece shared_;  // the whole body, written after out_ (in memory only)
};

template <class Stream>
class BodyReader final : public BodySource {
 public:
  BodyReader(Connection<Stream>& conn, Exchange& ex) : conn_(conn), ex_(ex) {}
  std::expected<std::size_t, BodyError> Read(char* out, std::size_t size) override {
    return conn_.ReadBodyFromWorker(ex_, out, size);
  }
  std::uint64_t Limit(std::uint64_t max_bytes) override {
    ex_.limit = max_bytes == 0 ? conn_.DefaultLimit() : max_bytes;
    return ex_.limit;
  }
  std::optional<std::uint64_t> DeclaredLength() const override { return ex_.content_length; }

 private:
  Connection<Stream>& conn_;
  Exchange& ex_;
};

}  // namespace corvel::net::detail
