// The side panel of a chat as a phone drives it: the tab list, a terminal's
// output (its recent window, or by byte offset), a browser tab's state,
// picture and live stream, the changes diff, input to terminals and
// browser tabs, and opening and closing tabs through the chat's panel
// tools.
// Chats and tabs are looked up on the UI thread; the work on a tab runs on
// the request's own thread.
#include <algorithm>
#include <charconv>
#include <optional>

#include "agent/terminal_tools.h"
#include "browser/phone.h"
#include "browser/phone_stream.h"
#include "browser/tab.h"
#include "agent/tool_texts.h"
#include "agent/workspace_diff.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "remoteapi/browser_input.h"
#include "remoteapi/terminal_text.h"
#include "ui/phone/phone_records.h"
#include "ui/phone/phone_server.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

// Without an offset a phone gets at most the last kTerminalWindow bytes of the output; with one it
// gets up to kTerminalRead bytes per request. kScreenLimit bounds the wait for a single picture.
constexpr std::size_t kTerminalWindow = 49152;
constexpr std::int64_t kTerminalRead = 8192;
constexpr auto kScreenLimit = std::chrono::seconds(15);

// What a request needs of a tab once the UI thread has let go of it.
struct FoundTab {
  // Separates a closed tab from an open one that has neither terminal nor page, such as the
  // changes tab.
  bool found = false;
  std::string kind;
  // Shared ownership keeps the terminal or page alive for the request even if the tab is closed in
  // the meantime.
  std::shared_ptr<PanelTerminal> terminal;
  std::shared_ptr<browser::DevToolsPage> page;
  std::string workspace;  // a changes tab's folder (the chat's when it has none)
};

// The phone names a tab by this key: FindTab compares against it, and editPanel splits it at the
// first dash to get the kind and the ID. A change of format has to be made there too. Tabs that
// are neither browser, terminal nor tool are known by their kind alone.
std::string TabKey(const PanelTab& tab) {
  if (tab.browser) return "browser-" + tab.browser->Snapshot().ID;
  if (tab.terminal) return "terminal-" + tab.terminal->id;
  if (tab.kind == "tool") return "tool-" + std::to_string(tab.index);
  return tab.kind;
}

// The chat's tabs: the panel's own while the chat is on it.
const std::vector<PanelTabPtr>& TabsOf(ToolPanel& panel, const std::string& chatID) {
  // Both branches return a reference into the panel, so the list has to be used within the same
  // UI-thread step and not kept.
  if (panel.owner && *panel.owner == chatID) return panel.tabs;
  return panel.stateOf(chatID).tabs;
}

remoteapi::Tab TabRecord(DesktopUI& ui, const SavedChat& chat, const PanelTab& tab) {
  remoteapi::Tab t;
  t.Key = TabKey(tab);
  t.Kind = tab.kind;
  if (tab.browser) {
    const browser::Info info = tab.browser->Snapshot();
    t.Title = info.Title.empty() ? "Browser" : info.Title;
    t.URL = info.URL;
  } else if (tab.kind == "tool") {
    t.Index = tab.index;
    t.Title = tab.title.toStdString();
    auto live = ui.runs ? ui.runs->conversation(chat) : nullptr;
    // The index comes from the tab, while the items come from the chat's present conversation. An
    // index outside that list leaves the tab's own title in place.
    if (live && tab.index >= 0 && static_cast<std::size_t>(tab.index) < live->Items.size()) {
      const auto d = agent::DescribeTool(false, live->Items[static_cast<std::size_t>(tab.index)]);
      // The trim removes the space left over when the verb or the target is empty.
      t.Title = std::string(core::TrimSpace(d.verb + " " + d.target));
    }
  } else if (tab.kind == "todo") {
    t.Title = "Tasks";
  } else if (tab.kind == "changes") {
    t.Title = "Changes";
  } else if (tab.kind == "terminal") {
    t.Title = "Terminal";
  } else {
    t.Title = tab.title.toStdString();
  }
  return t;
}

// The bytes from `offset` on (clamped into what is kept), at most `limit`,
// cut at character boundaries, in the record the headless server's
// terminals answer.
core::OrderedJson TerminalRead(const PanelTerminal& term, std::int64_t offset, std::int64_t limit) {
  std::string kept;
  std::int64_t total = 0;
  // The output and its count are read apart: read again when output
  // arrived in between.
  for (int i = 0; i < 3; ++i) {
    total = term.total();
    kept = term.output();
    if (term.total() == total) break;
  }
  // Offsets count from the start of all output, while `kept` holds just its end. With a total of
  // 20000 and 15000 bytes kept, first is 5000: a request for offset 0 starts at 5000 and, with a
  // limit of 8192, ends at 13192.
  const std::int64_t first = total - static_cast<std::int64_t>(kept.size());
  std::int64_t from = std::clamp(offset, first, total);
  // Turns an absolute offset into an index of `kept`. The loop below uses it to step over UTF-8
  // continuation bytes (10xxxxxx), so the answer does not begin in the middle of a character.
  auto at = [&](std::int64_t o) { return static_cast<unsigned char>(kept[static_cast<std::size_t>(o - first)]); };
  while (from < total && (at(from) & 0xC0) == 0x80) ++from;
  std::int64_t to = std::min(total, from + limit);
  // Moves the end back to the start of a character that the limit would cut. If a three-byte
  // character fills 13190 to 13192, an end of 13192 becomes 13190 and the whole character is left
  // for the next read. At the total there is no byte to look at.
  if (to < total) {
    while (to > from && (at(to) & 0xC0) == 0x80) --to;
  }
  remoteapi::TerminalOutput out;
  out.session = term.id;
  out.cwd = term.dir;
  out.bytes = kept.substr(static_cast<std::size_t>(from - first), static_cast<std::size_t>(to - from));
  // A `first` above the requested offset tells the reader that the output between the two is no
  // longer kept. `next` is the adjusted end, so passing it as the next offset neither skips nor
  // repeats a byte.
  out.first = first;
  out.next = to;
  out.total = total;
  out.exit = term.exit();
  return remoteapi::TerminalOutputJSON(out);
}

core::Status TerminalInput(PanelTerminal& term, const std::string& action, const std::string& text) {
  // Input for a terminal that has ended is refused here, before the action is even translated.
  // Success means that the bytes were handed to queueInput, not that the program in the terminal
  // has read them.
  if (term.exit()) return core::Failure("This terminal has exited");
  auto bytes = remoteapi::TerminalInputBytes(action, text, false, "Unknown terminal action");
  if (!bytes) return core::Unexpected(bytes.error());
  term.queueInput(std::move(*bytes));
  return {};
}

}  // namespace

void PhoneServer::panelTabs(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  bool found = false;
  std::vector<remoteapi::Tab> tabs;
  // The records are plain copies made on the UI thread, so the JSON can be built afterwards on the
  // request's thread. When step returns false, the handler leaves without writing an answer of its
  // own.
  if (!step(w, [&] {
        SavedChat* chat = ChatByID(ui_, id);
        if (!chat || !ui_.toolPanel) return;
        found = true;
        for (const auto& tab : TabsOf(*ui_.toolPanel, id)) {
          // Tabs of kind "files" are left out of the phone's list.
          if (tab && tab->kind != "files") tabs.push_back(TabRecord(ui_, *chat, *tab));
        }
      })) {
    return;
  }
  if (!found) return core::Fail(w, 404, "This chat no longer exists");
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& t : tabs) list.push_back(Encoded(t));
  core::OrderedJson j = core::OrderedJson::object();
  j["tabs"] = std::move(list);
  core::WriteJSON(w, 200, j);
}

// The tab of {id} and {key}, looked up on the UI thread.
static bool FindTab(PhoneServer& server, DesktopUI& ui, const net::Request& r, FoundTab& out) {
  const std::string id = r.PathValue("id");
  const std::string key = r.PathValue("key");
  // The result tells whether the lookup ran at all; a missing chat, panel or tab shows in
  // out.found, which stays false. Callers therefore check both, for 503 and for 404.
  return server.onUI([&] {
    SavedChat* chat = ChatByID(ui, id);
    if (!chat || !ui.toolPanel) return;
    for (const auto& tab : TabsOf(*ui.toolPanel, id)) {
      if (!tab || TabKey(*tab) != key) continue;
      out.found = true;
      out.kind = tab->kind;
      out.terminal = tab->terminal;
      out.page = tab->browser;
      out.workspace = tab->workspace.empty() ? chat->Config.Workspace : tab->workspace;
      return;
    }
  });
}

void PhoneServer::panelTab(net::ResponseWriter& w, net::Request& r) {
  FoundTab tab;
  if (!FindTab(*this, ui_, r, tab)) return core::Fail(w, 503, kShuttingDown);
  if (!tab.found) return core::Fail(w, 404, "This tab is closed");
  // The answer's shape depends on the tab: terminal text, the browser's state or a diff. A tab of
  // another kind, such as the task list, is answered with an empty object.
  if (tab.terminal) {
    if (const std::string offset = r.QueryValue("offset"); !offset.empty()) {
      // Polling by byte offset, as the headless server's terminals offer it.
      std::int64_t from = 0;
      const auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), from);
      // The whole text must be a number: "12x" stops at the x and counts as 0, as does a value too
      // large for 64 bits. TerminalRead then moves 0 up to the oldest byte kept.
      if (ec != std::errc() || end != offset.data() + offset.size()) from = 0;
      return core::WriteJSON(w, 200, TerminalRead(*tab.terminal, from, kTerminalRead));
    }
    std::string output = tab.terminal->output();
    // Drops the oldest bytes, so the phone sees the latest output.
    if (output.size() > kTerminalWindow) output.erase(0, output.size() - kTerminalWindow);
    core::OrderedJson j = core::OrderedJson::object();
    j["output"] = remoteapi::PlainTerminal(output);
    j["cwd"] = tab.terminal->dir;
    j["exited"] = tab.terminal->exit().has_value();
    return core::WriteJSON(w, 200, j);
  }
  if (tab.page) {
    core::OrderedJson j;
    browser::to_json(j, tab.page->Snapshot());
    return core::WriteJSON(w, 200, j);
  }
  if (tab.kind == "changes") {
    // Derived from the server's ctx_, so cancelling that ends the diff too. The stop callback adds
    // the second reason to end early, the request itself being stopped, and holds its own copy of
    // the context.
    core::Context ctx = ctx_.WithCancel();
    std::stop_callback gone(r.stop, [ctx] { ctx.Cancel(); });
    auto diff = agent::WorkspaceDiff(ctx, tab.workspace, false);
    ctx.Cancel();
    if (!diff) return core::Fail(w, 500, diff.error().Message());
    core::OrderedJson j = core::OrderedJson::object();
    j["diff"] = *diff;
    return core::WriteJSON(w, 200, j);
  }
  core::WriteJSON(w, 200, core::OrderedJson::object());
}

void PhoneServer::panelScreen(net::ResponseWriter& w, net::Request& r) {
  FoundTab tab;
  if (!FindTab(*this, ui_, r, tab)) return core::Fail(w, 503, kShuttingDown);
  if (!tab.page) return core::Fail(w, 404, "This browser tab is closed");
  core::Context ctx = ctx_.WithTimeout(kScreenLimit);
  std::stop_callback gone(r.stop, [ctx] { ctx.Cancel(); });
  std::string data;
  // The lambda runs as a step on the page and hands the picture out through `data`, which is read
  // after Run has succeeded.
  auto shot = tab.page->Run(ctx, {[&](const core::Context& c, const browser::Target& t) -> core::Status {
                              auto answer = t.Call(c, "Page.captureScreenshot",
                                                   {{"format", "jpeg"}, {"quality", 72}, {"fromSurface", true}});
                              if (!answer) return core::Unexpected(answer.error());
                              data = answer->value("data", "");
                              return {};
                            }});
  ctx.Cancel();
  if (!shot) return core::Fail(w, 503, shot.error().Message());
  // Decoded before any header is written, since the status can no longer turn into an error once
  // 200 has been sent.
  auto jpeg = browser::DecodeBase64(data);
  if (!jpeg) return core::Fail(w, 503, "The browser sent an unreadable picture");
  w.Header().Set("Content-Type", "image/jpeg");
  // The same URL shows another picture as the page changes, so no cache may keep an old one.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*jpeg);
}

void PhoneServer::panelStream(net::ResponseWriter& w, net::Request& r) {
  FoundTab tab;
  if (!FindTab(*this, ui_, r, tab)) return core::Fail(w, 503, kShuttingDown);
  if (!tab.page) return core::Fail(w, 404, "This browser tab is closed");
  // Shared between streams_ and the end callback, because the stream outlives this call.
  // Requesting the stop serves both ways: it ends a running stream, and it marks a finished one
  // for the erase above the next insert.
  auto stop = std::make_shared<std::stop_source>();
  {
    // closed_ is tested and the stream inserted under one hold of mu_, so no other holder of the
    // lock can come between the two.
    std::lock_guard lock(mu_);
    // Streams that ended are forgotten here, so the set does not grow.
    std::erase_if(streams_, [](const auto& s) { return s->stop_requested(); });
    // A stream that begins while the server closes ends at once.
    if (closed_) {
      stop->request_stop();
    } else {
      streams_.insert(stop);
    }
  }
  // The stream goes on without this thread; when it ends, its stop marks
  // it as ended.
  browser::ServeBrowserStream(w, r, *tab.page, stop->get_token(), std::chrono::seconds(15),
                              [stop] { stop->request_stop(); });
}

void PhoneServer::panelInput(net::ResponseWriter& w, net::Request& r) {
  auto in = remoteapi::ReadPanelInput(r);
  if (!in) return core::Fail(w, 400, "Invalid request");
  FoundTab tab;
  if (!FindTab(*this, ui_, r, tab)) return core::Fail(w, 503, kShuttingDown);
  if (!tab.found) return core::Fail(w, 404, "This tab is closed");
  if (tab.page) {
    core::Context ctx = ctx_.WithCancel();
    std::stop_callback gone(r.stop, [ctx] { ctx.Cancel(); });
    // BrowserTabInput is given `w` and writes the answer itself, so nothing may be written after
    // it.
    return remoteapi::BrowserTabInput(ctx, w, *tab.page, *in, remoteapi::BrowserKeys::Phone);
  }
  if (!tab.terminal) return core::Fail(w, 400, "This tab takes no input");
  // Starts out as success, and a resize that goes through leaves it that way.
  core::Status done;
  if (in->action == "resize") {
    // The limits are inclusive: 20 and 400 columns pass, 19 and 401 do not. The check comes before
    // the narrowing to int below.
    if (in->width < 20 || in->width > 400 || in->height < 5 || in->height > 150) {
      return core::Fail(w, 400, "Terminal size must be 20..400 columns and 5..150 rows");
    }
    if (tab.terminal->exit()) {
      done = core::Failure("This terminal has exited");
    } else {
      tab.terminal->queueSize(static_cast<int>(in->width), static_cast<int>(in->height));
    }
  } else {
    done = TerminalInput(*tab.terminal, in->action, in->text);
  }
  if (!done) return core::Fail(w, 400, done.error().Message());
  core::WriteJSON(w, 200, Ok());
}

void PhoneServer::editPanel(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string action, kind, key, url;
  if (!body || !body->is_object() || !core::ReadField(*body, "action", action) ||
      !core::ReadField(*body, "kind", kind) || !core::ReadField(*body, "key", key) ||
      !core::ReadField(*body, "url", url)) {
    return core::Fail(w, 400, "Invalid request");
  }
  const std::string id = r.PathValue("id");
  bool found = false;
  // Both handlers are copied out on the UI thread and called later on the request's thread, so a
  // slow tool does not hold up the window. Without ui_.runs they stay empty, which ends in the
  // "cannot open" answers further down.
  agent::PanelToolHandler browser, terminal;
  if (!step(w, [&] {
        if (!ChatByID(ui_, id)) return;
        found = true;
        if (!ui_.runs) return;
        const agent::Config cfg = ui_.runs->runConfig(id);
        browser = cfg.Browser;
        terminal = cfg.Terminal;
      })) {
    return;
  }
  if (!found) return core::Fail(w, 404, "Chat not found");
  std::string target;
  if (action == "close") {
    // Closing takes the kind from the key and ignores the one in the body. "terminal-ab-12" splits
    // at the first dash into "terminal" and "ab-12", so an ID may contain dashes. A key such as
    // "tool-4" yields the kind "tool" and is refused below.
    const auto dash = key.find('-');
    kind = key.substr(0, dash);
    target = dash == std::string::npos ? "" : key.substr(dash + 1);
  } else if (action != "open") {
    return core::Fail(w, 400, "Choose open or close");
  }
  agent::PanelToolHandler handler;
  std::string tool;
  // The arguments have the form of a tool call, with the tab's ID under "tab_id" for browsers and
  // "session_id" for terminals. When opening, the ID is empty.
  core::OrderedJson args = core::OrderedJson::object();
  if (kind == "browser") {
    handler = browser;
    tool = "browser_tabs";
    args["action"] = action;
    args["tab_id"] = target;
    args["url"] = url;
  } else if (kind == "terminal") {
    handler = terminal;
    tool = "terminal_tabs";
    args["action"] = action;
    args["session_id"] = target;
  } else {
    return core::Fail(w, 400, "Choose browser or terminal");
  }
  if (!handler) {
    return core::Fail(w, 400, kind == "browser" ? "This desktop cannot open browser tabs for a phone"
                                                : "This desktop cannot open terminals for a phone");
  }
  core::Context ctx = ctx_.WithCancel();
  std::stop_callback gone(r.stop, [ctx] { ctx.Cancel(); });
  // Runs until the tool is done, unless the server's context or the stopped request cancels it. A
  // failure of the tool is passed on to the phone as 400 with its message.
  auto out = handler(ctx, tool, args.dump());
  ctx.Cancel();
  if (!out) return core::Fail(w, 400, out.error().Message());
  core::OrderedJson j = core::OrderedJson::object();
  j["result"] = out->Text;
  core::WriteJSON(w, 200, j);
}

}  // namespace corvel::ui
