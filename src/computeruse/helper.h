// The computer-use helper: the server side of the helper protocol. It
// reads one JSON-RPC request per line and answers each on one line; the
// desktop it drives and the consent dialog are given to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computeruse/desktop.h"
#include "core/json.h"

namespace corvel::computeruse {

// A key chord ("Ctrl+Shift+T") as X keysym names in pressing order, or
// "Unknown key: <part>".
core::Result<std::vector<std::string>> parseChord(std::string_view chord);

class Helper {
 public:
  Helper(Desktop& desktop, ConsentDialog consent);

  // The answer line (without its line feed) to one request line, or none
  // for a notification.
  std::optional<std::string> Handle(std::string_view line);
  // Answers requests from `in` on `out` until `in` ends.
  void Serve(int in, int out);

  bool Sharing() const { return sharing_; }

 private:
  core::Result<core::OrderedJson> call(const std::string& name, const core::Json& args);
  core::Result<core::OrderedJson> start(const core::Json& args);
  core::Result<core::OrderedJson> action(const std::string& name, const core::Json& args);
  core::Status pointAt(int x, int y);
  core::Result<WindowInfo> chooseWindow(const core::Json& args);
  core::Result<std::size_t> findElement(const core::Json& args);
  core::Status pressChord(const std::string& chord);

  Desktop& desktop_;
  ConsentDialog consent_;
  bool sharing_ = false;
  Rect screen_;
  bool seenScreen_ = false;
  bool haveState_ = false;
  std::vector<AccessNode> elements_;
};

// The "tools/list" result.
core::Json helperToolList();

}  // namespace corvel::computeruse
