// A response writer that keeps what a handler answered, for handlers called
// directly in a test.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace corvel::testkit {

class RecordingWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return true;
  }
  bool Flush() override { return true; }
  bool HeaderWritten() const override { return status_ != 0; }

  int status_ = 0;
  net::Headers headers_;
  std::string body_;
};

}  // namespace corvel::testkit
