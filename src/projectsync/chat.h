// A chat as a project copy carries it: stripped of what belongs to one
// machine, with a content revision that both machines compute alike, and
// bound to the destination's settings when it arrives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/versions.h"
#include "core/error.h"
#include "core/json.h"
#include "projectsync/stream.h"

namespace corvel::projectsync {

// Begins every note that AtWorkspace adds to a chat.
inline constexpr std::string_view kCopyNoteMarker = "[Project copied between devices]";

struct Chat {
  std::string ID;
  std::string Title;
  agent::Config Config;
  std::vector<agent::Message> History;  // written as null when empty
  std::vector<agent::ChatItem> Items;   // written as null when empty
  core::Json Todo;                      // the TODO list; null when absent
  std::string Version;
  std::vector<agent::ChatVersion> Versions;

  // The machine-independent form; this chat is not changed.
  Chat Portable() const;
  // 24 lower-case hexadecimal digits over the portable content.
  std::string Revision() const;
  // The chat moved to `destination`'s settings, with a note to the model
  // when the project's folder differs from the one the chat worked in.
  Chat AtWorkspace(const agent::Config& destination) const&;
  // The same, taking this chat's members instead of copying them.
  Chat AtWorkspace(const agent::Config& destination) &&;
};

void to_json(core::OrderedJson& j, const Chat& c);
core::Status DecodeJSON(const core::Json& j, Chat& out);
// Decodes the `size` bytes of a chat's text from `in` straight into its
// portable form: what a copy receives holds only what is persisted, so no
// round trip through JSON is made. The elements of its history and items
// are decoded one at a time as they are read, so the whole document is
// never held; the errors are those of core::ParseFirst and DecodeJSON on
// the same text. Invalid UTF-8 is a syntax error here: clean it first.
core::Status DecodePortable(ByteReader& in, std::size_t size, Chat& out);

}  // namespace corvel::projectsync
