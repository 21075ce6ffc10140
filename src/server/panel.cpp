// The panel endpoints: a chat's tab list, a tab's content and picture,
// input into a tab, and opening and closing tabs for a client.
#include <charconv>

#include "agent/terminal_tools.h"
#include "core/http.h"
#include "remoteapi/terminal_text.h"
#include "server/server.h"

namespace corvel::server {
namespace {

bool QueryFlag(const net::Request& r, std::string_view name) { return r.QueryValue(name) == "1"; }

core::OrderedJson TabEntry(std::string_view key, std::string_view kind, std::string_view title) {
  core::OrderedJson j = core::OrderedJson::object();
  j["key"] = key;
  j["kind"] = kind;
  j["title"] = title;
  return j;
}

core::OrderedJson Ok() {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  return j;
}

// The chat and the open tab a panel request names; either may be absent.
struct foundTab {
  std::shared_ptr<serverChat> chat;
  std::optional<serverTab> tab;
};

}  // namespace

std::vector<serverTab> headlessServer::detachAllTabsLocked() {
  std::vector<serverTab> out;
  for (const auto& c : chats) {
    for (auto& t : c->tabs) out.push_back(std::move(t));
    c->tabs.clear();
  }
  return out;
}

namespace {

foundTab FindTab(headlessServer& s, const net::Request& r) {
  std::lock_guard lock(s.mu);
  foundTab f;
  f.chat = s.chatLocked(r.PathValue("id"));
  if (!f.chat) return f;
  const std::string key = r.PathValue("key");
  for (const auto& t : f.chat->tabs) {
    if (t.key() == key) {
      f.tab = t;
      break;
    }
  }
  return f;
}

}  // namespace

void headlessServer::panelTabs(net::ResponseWriter& w, net::Request& r) {
  core::OrderedJson tabs = core::OrderedJson::array();
  {
    std::lock_guard lock(mu);
    auto chat = chatLocked(r.PathValue("id"));
    if (!chat) {
      core::Fail(w, 404, "Chat not found");
      return;
    }
    tabs.push_back(TabEntry("todo", "todo", "Tasks"));
    tabs.push_back(TabEntry("changes", "changes", "Changes"));
    for (const auto& t : chat->tabs) {
      if (t.terminal) tabs.push_back(TabEntry(t.key(), "terminal", "Terminal"));
    }
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["tabs"] = std::move(tabs);
  core::WriteJSON(w, 200, j);
}

void headlessServer::panelTab(net::ResponseWriter& w, net::Request& r) {
  foundTab f = FindTab(*this, r);
  if (!f.chat) {
    core::Fail(w, 404, "Chat not found");
    return;
  }
  const std::string key = r.PathValue("key");
  if (key == "changes") {
    core::Fail(w, 501, "This server does not offer this yet; update corvel-server");
    return;
  }
  if (key.starts_with("tool-")) {
    const std::string_view digits = std::string_view(key).substr(5);
    long long n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    core::OrderedJson item;
    {
      std::lock_guard lock(mu);
      const bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && n >= 0 &&
                         static_cast<unsigned long long>(n) < f.chat->Items.size();
      if (valid) item = itemLocked(*f.chat, static_cast<std::size_t>(n));
    }
    if (item.is_null()) {
      core::Fail(w, 404, "Tool not found");
      return;
    }
    core::WriteJSON(w, 200, item);
    return;
  }
  if (!f.tab || !f.tab->terminal) {
    core::Fail(w, 404, "Tab closed");
    return;
  }
  const auto& term = f.tab->terminal;
  if (QueryFlag(r, "raw")) {
    long long offset = 0;
    const std::string value = r.QueryValue("offset");
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), offset);
    if (ec != std::errc() || end != value.data() + value.size()) offset = 0;
    core::WriteJSON(w, 200, term->read(offset, 8192));
    return;
  }
  auto [bytes, exited] = term->window();
  core::OrderedJson j = core::OrderedJson::object();
  j["output"] = remoteapi::PlainTerminal(bytes);
  j["cwd"] = term->dir();
  j["exited"] = exited;
  core::WriteJSON(w, 200, j);
}

void headlessServer::panelScreen(net::ResponseWriter& w, net::Request& r) {
  foundTab f = FindTab(*this, r);
  if (!f.tab || !f.tab->terminal) {
    core::Fail(w, 404, "Tab closed");
    return;
  }
  const std::string png = f.tab->terminal->capture();
  w.Header().Set("Content-Type", "image/png");
  w.WriteHeader(200);
  w.Write(png);
}

void headlessServer::panelInput(net::ResponseWriter& w, net::Request& r) {
  foundTab f = FindTab(*this, r);
  if (!f.tab || !f.tab->terminal) {
    core::Fail(w, 404, "Tab closed");
    return;
  }
  auto body = core::ReadJSON(r);
  std::string action, text;
  long long width = 0, height = 0;
  bool readable = body && (body->is_object() || body->is_null());
  if (readable && body->is_object()) {
    for (auto st : {core::ReadField(*body, "action", action), core::ReadField(*body, "text", text),
                    core::ReadField(*body, "width", width), core::ReadField(*body, "height", height)}) {
      readable = readable && st.has_value();
    }
  }
  if (!readable) {
    core::Fail(w, 400, "Invalid input");
    return;
  }
  const auto& term = f.tab->terminal;
  core::Status st;
  if (action == "key") {
    auto bytes = agent::TerminalKey(text);
    st = bytes ? term->write(*bytes) : core::Status(core::Unexpected(bytes.error()));
  } else if (action == "line") {
    st = term->write(text + "\r");
  } else if (action == "text" || action == "write") {
    st = term->write(text);
  } else if (action == "resize") {
    if (width < 20 || width > 400 || height < 5 || height > 150) {
      core::Fail(w, 400, "Terminal size must be 20..400 columns and 5..150 rows");
      return;
    }
    st = term->resize(static_cast<int>(width), static_cast<int>(height));
  } else {
    st = core::Failure("Unknown terminal input");
  }
  if (!st) {
    core::Fail(w, 400, st.error().Message());
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::editPanel(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string action, kind, key, url;
  bool readable = body && body->is_object();
  if (readable) {
    for (auto st : {core::ReadField(*body, "Action", action), core::ReadField(*body, "Kind", kind),
                    core::ReadField(*body, "Key", key), core::ReadField(*body, "URL", url)}) {
      readable = readable && st.has_value();
    }
  }
  if (!readable) {
    core::Fail(w, 400, "Invalid request");
    return;
  }
  std::shared_ptr<serverChat> chat;
  {
    std::lock_guard lock(mu);
    chat = chatLocked(r.PathValue("id"));
  }
  if (!chat) {
    core::Fail(w, 404, "Chat not found");
    return;
  }
  std::string result;
  if (action == "open" && kind == "browser") {
    core::Fail(w, 501, "This server does not offer this yet; update corvel-server");
    return;
  }
  if (action == "open" && kind == "terminal") {
    auto out = terminalTools(chat)(ctx, "terminal_tabs", R"({"action":"open","cwd":"","session_id":""})");
    if (!out) {
      core::Fail(w, 400, out.error().Message());
      return;
    }
    result = out->Text;
  } else if (action == "close") {
    std::optional<serverTab> detached;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < chat->tabs.size(); ++i) {
        if (chat->tabs[i].key() == key) {
          detached = detachTabLocked(*chat, i);
          break;
        }
      }
      scheduleSaveLocked();
    }
    if (detached) detached->close();
  } else {
    core::Fail(w, 400, "Choose browser or terminal");
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["result"] = result;
  core::WriteJSON(w, 200, j);
}

}  // namespace corvel::server
