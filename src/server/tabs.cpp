// The side-panel tabs of a chat: browser pages of the server's engine,
// restored from the chat's saved records on first use, and the handler of
// the agent's browser tools.
#include <filesystem>

#include "agent/browser_tools.h"
#include "agent/own_files.h"
#include "agent/workspace_path.h"
#include "core/text.h"
#include "browser/engine.h"
#include "browser/tab.h"
#include "server/server.h"

namespace corvel::server {

namespace {

// A tab may only load files that the chat's workspace holds, never one of
// the program's credential files (of the data folder `dataDir` too): the
// server has no one to ask about any other file, unless the chat runs in
// "yolo" mode, where every approval passes (a credential file stays shut).
core::Status fenceFile(const std::string& workspace, const std::string& dataDir, bool yolo, const std::string& path) {
  if (auto ok = agent::refuseCredentialFile(dataDir, path); !ok) return ok;
  if (yolo || agent::WorkspacePath(workspace, path)) return {};
  return core::Failure("Opening " + path +
                       " needs your approval because it is outside the workspace; this server cannot ask for it");
}

// The fence asked about an address the model names before any tab moves;
// an address that is no file passes (a bad one is the tab's to report).
core::Status fenceAddress(const std::string& workspace, const std::string& dataDir, bool yolo, std::string_view typed) {
  auto address = browser::URL(typed);
  if (!address) return {};
  auto path = browser::LocalFilePath(*address);
  if (!path) return {};
  return fenceFile(workspace, dataDir, yolo, *path);
}

// The mode counts only while a run is live. A chat with no run, or whose run's context is done,
// gets the normal workspace fence.
bool runsYolo(const serverChat& chat) { return chat.run && !chat.run->ctx.Done() && chat.run->yolo; }

}  // namespace

// The prefix keeps a terminal and a browser tab with the same ID apart. A tab holding neither has
// an empty key.
std::string serverTab::key() const {
  if (terminal) return "terminal-" + terminal->id();
  if (browser) return "browser-" + browser->Snapshot().ID;
  return {};
}

// The tool handlers take the tab out of its chat and release the server's mutex before they call
// this.
void serverTab::close() const {
  if (terminal) terminal->close();
  if (browser) browser->Close();
}

// Keeps the order of the chat's tabs and leaves out terminals; ensureTabsLocked reads the same
// kind of records back.
core::OrderedJson headlessServer::browsersJSONLocked(const serverChat& chat) const {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& tab : chat.tabs) {
    if (!tab.browser) continue;
    core::OrderedJson j;
    browser::to_json(j, tab.browser->Snapshot());
    list.push_back(std::move(j));
  }
  return list;
}

// The session doubles as the mark that the saved tabs were restored, so later calls return at once
// and add no duplicates. Without an engine no session is made, which browserTools reports as tabs
// not being available.
void headlessServer::ensureTabsLocked(const std::shared_ptr<serverChat>& chat) {
  if (chat->session || !engine) return;
  // Must come before the loop, because addBrowserLocked opens its pages in this session.
  chat->session = browser::NewBrowserSession(engine);
  if (!chat->Browsers.is_array()) return;
  for (const auto& saved : chat->Browsers) {
    browser::Info info;
    // A member missing from an older or partial record takes the default given here.
    info.ID = saved.value("id", "");
    info.URL = saved.value("url", "");
    info.Title = saved.value("title", "");
    info.Width = saved.value("width", 0);
    info.Height = saved.value("height", 0);
    info.PixelRatio = saved.value("pixelRatio", 0.0);
    info.Native = saved.value("native", false);
    info.Adaptive = saved.value("adaptive", false);
    info.Mobile = saved.value("mobile", false);
    info.Error = saved.value("error", "");
    addBrowserLocked(chat, "", info);
  }
}

// Adds a browser tab at the end of the chat's list and starts its page. Restored and newly opened
// tabs pass an empty attachTarget; a popup passes the target that already exists. Needs the mutex
// and a chat that has a session.
std::shared_ptr<browser::DevToolsPage> headlessServer::addBrowserLocked(const std::shared_ptr<serverChat>& chat,
                                                                        const std::string& attachTarget,
                                                                        const browser::Info& info) {
  auto page = browser::NewBrowserPage(chat->session, info);
  page->AttachTarget = attachTarget;
  chat->tabs.push_back(serverTab{.terminal = nullptr, .browser = page});
  // The chat owns the page through its tab and the page owns these callbacks. A shared pointer
  // here would close the circle and keep both alive for good.
  std::weak_ptr<serverChat> weak = chat;
  // Has its own copy of the data folder, so it needs neither the chat nor the mutex.
  page->FileRefusal = [dataDir = dir](const std::string& path, int opened) {
    return agent::refuseCredentialFile(dataDir, path, opened);
  };
  page->FileFence = [this, weak](const core::Context&, const std::string& path,
                                 const browser::DevToolsPage::FenceAnswer& answer) {
    // The values are read under the lock at the time of each request, so a changed workspace or
    // run mode takes effect. The path checks and the answer then run without it.
    std::string workspace, dataDir;
    bool yolo;
    {
      std::lock_guard lock(mu);
      auto c = weak.lock();
      if (!c) return answer(core::Failure("Chat not found"), false);
      workspace = c->Config.Workspace.empty() ? root : c->Config.Workspace;
      yolo = runsYolo(*c);
      dataDir = dir;
    }
    // Only a workspace file stands for the tab's later requests: a later
    // run may be another mode's.
    const bool inside = agent::WorkspacePath(workspace, path).has_value();
    answer(fenceFile(workspace, dataDir, yolo, path), inside);
  };
  page->OnPopup = [this, weak](const std::string& target, const std::string& url) {
    std::lock_guard lock(mu);
    auto c = weak.lock();
    // A popup can arrive after shutdown began or after its chat was removed or replaced; it is
    // then dropped instead of being added to a chat the server no longer lists.
    if (ctx.Done() || !c || chatLocked(c->ID) != c) return;
    addBrowserLocked(c, target, browser::Info{.URL = url, .Width = 1280, .Height = 800, .Adaptive = true});
    scheduleSaveLocked();
  };
  // Comes last, since the page may call the callbacks as soon as it runs.
  page->StartAsync();
  return page;
}

// Builds the handler for the agent's browser tools. Each call finds its tab under the mutex, deals
// with the tab list itself for browser_tabs, and otherwise passes the tool on to the page with the
// mutex released.
agent::PanelToolHandler headlessServer::browserTools(const std::shared_ptr<serverChat>& chat) {
  std::weak_ptr<serverChat> weak = chat;
  return [this, weak](const core::Context& callCtx, std::string_view tool,
                      std::string_view raw) -> core::Result<agent::PanelToolResult> {
    auto args = agent::DecodeBrowserToolArgs(raw);
    if (!args) return core::Unexpected(args.error());
    std::unique_lock lock(mu);
    auto c = weak.lock();
    if (!c || chatLocked(c->ID) != c) return core::Failure("Chat not found");
    ensureTabsLocked(c);
    if (!c->session) return core::Failure("Browser tabs are not available on this server");
    std::vector<browser::Info> infos;
    std::shared_ptr<browser::DevToolsPage> selected;
    std::size_t selectedIndex = 0;
    for (std::size_t i = 0; i < c->tabs.size(); ++i) {
      const auto& t = c->tabs[i];
      if (!t.browser) continue;
      browser::Info info = t.browser->Snapshot();
      // Without a tab ID every browser tab matches and the last one stays selected: of A, B and C
      // it is C. An ID that matches nothing leaves selected null.
      if (args->TabID.empty() || info.ID == args->TabID) {
        selected = t.browser;
        selectedIndex = i;
      }
      infos.push_back(std::move(info));
    }
    // Copied now because the address check for browser_navigate runs after the lock is released.
    const std::string workspace = c->Config.Workspace.empty() ? root : c->Config.Workspace;
    const bool yolo = runsYolo(*c);
    const std::string dataDir = dir;

    if (tool == "browser_tabs") {
      if (args->Action == "list") {
        lock.unlock();
        core::OrderedJson list = core::OrderedJson::array();
        for (const auto& info : infos) {
          core::OrderedJson j;
          browser::to_json(j, info);
          list.push_back(std::move(j));
        }
        return agent::PanelToolResult{.Text = core::Marshal(core::OrderedJson{{"tabs", list}})};
      }
      if (args->Action == "open") {
        auto address = browser::URL(args->URL);
        if (!address) return core::Unexpected(address.error());
        // Checked before the tab is added, so a refused file leaves no empty tab behind.
        if (auto ok = fenceAddress(workspace, dataDir, yolo, *address); !ok) return core::Unexpected(ok.error());
        selected = addBrowserLocked(c, "", browser::Info{.URL = *address, .Adaptive = true});
      } else if (args->Action == "close") {
        if (!selected) return core::Failure("Unknown browser tab");
        // The index is still right because the mutex has been held since the scan above.
        auto tab = detachTabLocked(*c, selectedIndex);
        scheduleSaveLocked();
        lock.unlock();
        // Closed without the mutex, which the page's own callbacks also take.
        if (tab) tab->close();
        return agent::PanelToolResult{.Text = "Browser tab closed."};
      } else if (args->Action != "select") {
        // "select" needs no work here: the scan has already chosen the tab, and the call goes on
        // to the page below.
        return core::Failure("Unknown tab action");
      }
    }
    scheduleSaveLocked();
    lock.unlock();
    if (!selected) return core::Failure("Open a browser tab with browser_tabs first");
    if (tool == "browser_navigate" && args->Action == "navigate") {
      if (auto ok = fenceAddress(workspace, dataDir, yolo, args->URL); !ok) return core::Unexpected(ok.error());
    }
    // The shared pointer keeps the page alive if its tab is closed meanwhile. The mutex must be
    // free here, as loading a file or opening a popup takes it.
    return agent::RunBrowserToolOnTab(callCtx, *selected, tool, *args);
  };
}

}  // namespace corvel::server
