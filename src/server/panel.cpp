// The panel endpoints: a chat's tab list, a tab's content and picture,
// input into a tab, and opening and closing tabs for a client.
#include <algorithm>
#include <charconv>

#include "agent/terminal_tools.h"
#include "agent/workspace_diff.h"
#include "browser/phone.h"
#include "browser/phone_stream.h"
#include "browser/tab.h"
#include "core/http.h"
#include "remoteapi/browser_input.h"
#include "remoteapi/terminal_text.h"
#include "server/mobile_bridge.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// Only the exact value "1" turns a flag on: "staged=1" counts, while "staged=true" or a missing
// parameter reads as off.
bool QueryFlag(const net::Request& r, std::string_view name) { return r.QueryValue(name) == "1"; }

core::OrderedJson TabEntry(std::string_view key, std::string_view kind, std::string_view title) {
  core::OrderedJson j = core::OrderedJson::object();
  j["key"] = key;
  j["kind"] = kind;
  j["title"] = title;
  return j;
}

// The chat and the open tab a panel request names; either may be absent.
struct foundTab {
  // Null when the id names no chat. It can be set while the tab is empty, so panelTab can answer
  // keys such as "changes" or "tool-3" that need the chat alone.
  std::shared_ptr<serverChat> chat;
  std::optional<serverTab> tab;
  std::string workspace;  // the chat's project folder
};

// The context of one request: it ends with the server or when the client
// goes away.
class tabRequestScope {
 public:
  // The context must be declared before the callback, since members are initialised in that order
  // and the callback copies it. If the client has already gone, the callback runs right here and
  // the scope starts out cancelled.
  tabRequestScope(const core::Context& root, const net::Request& r)
      : ctx(root.WithCancel()), gone_(r.stop, [c = ctx] { c.Cancel(); }) {}
  const core::Context ctx;

 private:
  // Destroying the callback unregisters it and waits for one running on another thread, so a scope
  // that has ended is no longer called.
  std::stop_callback<std::function<void()>> gone_;
};

}  // namespace

// Call with mu held. The tabs are moved out rather than closed here, so the caller can close them
// after releasing the lock, as editPanel does with a single tab.
std::vector<serverTab> headlessServer::detachAllTabsLocked() {
  std::vector<serverTab> out;
  for (const auto& c : chats) {
    for (auto& t : c->tabs) out.push_back(std::move(t));
    // The loop above leaves moved-from tabs behind; clearing drops them so that no later lookup
    // meets one.
    c->tabs.clear();
  }
  return out;
}

namespace {

// Restores the chat's saved browser tabs on the way.
foundTab FindTab(headlessServer& s, const net::Request& r) {
  std::lock_guard lock(s.mu);
  foundTab f;
  f.chat = s.chatLocked(r.PathValue("id"));
  if (!f.chat) return f;
  // Must come before the search: a saved browser tab that has not been restored yet would
  // otherwise be missed and reported as closed.
  s.ensureTabsLocked(f.chat);
  f.workspace = f.chat->Config.Workspace.empty() ? s.root : f.chat->Config.Workspace;
  const std::string key = r.PathValue("key");
  for (const auto& t : f.chat->tabs) {
    if (t.key() == key) {
      // A copy, because the handlers go on using the tab after this function has released the
      // lock.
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
    // Held until the list is built, since both the restoring of tabs and the walk need the chat's
    // tabs to stay put. The reply is written after it is released.
    std::lock_guard lock(mu);
    auto chat = chatLocked(r.PathValue("id"));
    if (!chat) {
      core::Fail(w, 404, "Chat not found");
      return;
    }
    ensureTabsLocked(chat);
    tabs.push_back(TabEntry("todo", "todo", "Tasks"));
    tabs.push_back(TabEntry("changes", "changes", "Changes"));
    for (const auto& t : chat->tabs) {
      if (t.terminal) tabs.push_back(TabEntry(t.key(), "terminal", "Terminal"));
      if (t.browser) {
        const browser::Info info = t.browser->Snapshot();
        // Clients send this key back in later panel requests, where FindTab compares it with the
        // tab's key(), so the two must agree.
        core::OrderedJson entry = TabEntry("browser-" + info.ID, "browser", info.Title.empty() ? "Browser" : info.Title);
        if (!info.URL.empty()) entry["url"] = info.URL;
        tabs.push_back(std::move(entry));
      }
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
    core::Context root;
    {
      // The lock covers only the copying of the context; the diff below may take seconds and must
      // not hold up other requests.
      std::lock_guard lock(mu);
      root = ctx;
    }
    tabRequestScope scope(root, r);
    const core::Context limit = scope.ctx.WithTimeout(std::chrono::seconds(10));
    auto diff = agent::WorkspaceDiff(limit, f.workspace, QueryFlag(r, "staged"));
    // Tells the time limit apart from other failures. After 10 s only the limit is done, so late
    // is true; when the client leaves, the outer context is done too, so late is false and the
    // diff's own error is used.
    const bool late = !diff && !scope.ctx.Done() && limit.Done();
    // Must follow the reading of late: cancelling first would mark the limit as done and make an
    // ordinary diff error look like a timeout.
    limit.Cancel();
    if (!diff) {
      if (late) {
        core::Fail(w, 400,
                   "Listing this workspace's changes took longer than 10 s, so they are not shown here: run git "
                   "diff in a terminal on the server instead.");
        return;
      }
      core::Fail(w, 400, diff.error().Message());
      return;
    }
    core::OrderedJson j = core::OrderedJson::object();
    j["diff"] = std::move(*diff);
    core::WriteJSON(w, 200, j);
    return;
  }
  if (key.starts_with("tool-")) {
    const std::string_view digits = std::string_view(key).substr(5);
    long long n = -1;
    // Parsing stops at the first non-digit, so the end is checked as well as the error: "tool-12"
    // gives 12, "tool-3x" stops before the x, and "tool-" has nothing to parse. A number too large
    // for the type sets the error.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    core::OrderedJson item;
    {
      std::lock_guard lock(mu);
      // The index is checked and the item read under one hold of mu, so the list cannot change in
      // between. With 4 items, 0 to 3 are valid. The sign test comes before the cast, which would
      // turn -1 into a huge number.
      const bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && n >= 0 &&
                         static_cast<unsigned long long>(n) < f.chat->Items.size();
      if (valid) item = itemLocked(*f.chat, static_cast<std::size_t>(n));
    }
    // The item stays null unless the index was valid, so a malformed key and an index past the end
    // get the same 404.
    if (item.is_null()) {
      core::Fail(w, 404, "Tool not found");
      return;
    }
    core::WriteJSON(w, 200, item);
    return;
  }
  if (f.tab && f.tab->browser) {
    core::OrderedJson j;
    browser::to_json(j, f.tab->browser->Snapshot());
    core::WriteJSON(w, 200, j);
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
    // A partly parsed value is discarded whole: "12a" leaves 12 in offset and is reset to 0 here.
    // A missing or empty offset also reads from 0.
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
  if (!f.tab) {
    core::Fail(w, 404, "Tab closed");
    return;
  }
  std::string png;
  if (f.tab->browser) {
    core::Context root;
    {
      std::lock_guard lock(mu);
      root = ctx;
    }
    tabRequestScope scope(root, r);
    auto shot = f.tab->browser->Capture(scope.ctx, QueryFlag(r, "full"));
    if (!shot) {
      core::Fail(w, 503, shot.error().Message());
      return;
    }
    // Decoded before any header goes out, so a bad picture can still be answered with a 503.
    auto bytes = browser::DecodeBase64(shot->data);
    if (!bytes) {
      core::Fail(w, 503, "The browser sent an unreadable picture");
      return;
    }
    png = std::move(*bytes);
  } else {
    // A tab without a browser is taken to be a terminal.
    png = f.tab->terminal->capture();
  }
  w.Header().Set("Content-Type", "image/png");
  w.WriteHeader(200);
  w.Write(png);
}

void headlessServer::panelInput(net::ResponseWriter& w, net::Request& r) {
  foundTab f = FindTab(*this, r);
  if (!f.tab) {
    core::Fail(w, 404, "Tab closed");
    return;
  }
  auto in = remoteapi::ReadPanelInput(r);
  if (!in) {
    core::Fail(w, 400, "Invalid input");
    return;
  }
  if (f.tab->browser) {
    core::Context root;
    {
      std::lock_guard lock(mu);
      root = ctx;
    }
    tabRequestScope scope(root, r);
    // This call is handed the response writer and gives the reply itself, so nothing more is
    // written on this path.
    remoteapi::BrowserTabInput(scope.ctx, w, *f.tab->browser, *in, remoteapi::BrowserKeys::Chord);
    return;
  }
  const auto& term = f.tab->terminal;
  core::Status st;
  if (in->action == "resize") {
    // The bounds are inclusive: 20 by 5 and 400 by 150 pass, 19 or 401 columns do not. Checking
    // first also keeps the casts to int below within range.
    if (in->width < 20 || in->width > 400 || in->height < 5 || in->height > 150) {
      core::Fail(w, 400, "Terminal size must be 20..400 columns and 5..150 rows");
      return;
    }
    st = term->resize(static_cast<int>(in->width), static_cast<int>(in->height));
  } else {
    auto bytes = remoteapi::TerminalInputBytes(in->action, in->text, true, "Unknown terminal input");
    // A failed translation becomes the status, so it shares the error reply below with a failed
    // write or resize.
    st = bytes ? term->write(*bytes) : core::Status(core::Unexpected(bytes.error()));
  }
  if (!st) {
    core::Fail(w, 400, st.error().Message());
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::panelStream(net::ResponseWriter& w, net::Request& r) {
  foundTab f = FindTab(*this, r);
  if (!f.tab || !f.tab->browser) {
    core::Fail(w, 404, "Browser closed");
    return;
  }
  // Shared because the stream outlives this handler: the server's set and the stream's end
  // callback each keep the source alive.
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu);
    // Streams that ended are forgotten here, so the set does not grow.
    std::erase_if(streams, [](const auto& s) { return s->stop_requested(); });
    // A stream that begins while the server closes ends at once.
    if (closing) stop->request_stop();
    else streams.insert(stop);
  }
  // The stream goes on without this thread; when it ends, its stop marks
  // it as ended.
  browser::ServeBrowserStream(w, r, *f.tab->browser, stop->get_token(), std::chrono::seconds(15),
                              [stop] { stop->request_stop(); });
}

void headlessServer::editPanel(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string action, kind, key, url;
  bool readable = body && body->is_object();
  if (readable) {
    // The list performs all four reads before the loop starts, and a single failure makes the
    // whole request invalid.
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
    // The phone's WebView is asked first, without the server's lock.
    if (bridge && !bridge->available(ctx, "browser")) {
      core::Fail(w, 409, "Local browser is unavailable");
      return;
    }
    core::OrderedJson args = core::OrderedJson::object();
    args["action"] = "open";
    args["tab_id"] = "";
    args["url"] = url;
    // Runs under the server's context, not one tied to the request, so a client that goes away
    // does not cancel the opening.
    auto out = browserTools(chat)(ctx, "browser_tabs", core::Marshal(args));
    if (!out) {
      core::Fail(w, 400, out.error().Message());
      return;
    }
    result = out->Text;
  } else if (action == "open" && kind == "terminal") {
    auto out = terminalTools(chat)(ctx, "terminal_tabs", R"({"action":"open","cwd":"","session_id":""})");
    if (!out) {
      core::Fail(w, 400, out.error().Message());
      return;
    }
    result = out->Text;
  } else if (action == "close") {
    // The tab is taken out of the chat under the lock and closed after it, so other requests need
    // not wait for the closing.
    std::optional<serverTab> detached;
    {
      std::lock_guard lock(mu);
      // An unknown key detaches nothing and is no error: closing the same tab twice gives a 200
      // with an empty result both times.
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
