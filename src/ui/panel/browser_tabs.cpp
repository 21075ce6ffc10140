#include "ui/panel/browser_tabs.h"

#include <QEvent>
#include <QLineEdit>
#include <algorithm>

#include "agent/app.h"
#include "agent/browser_tools.h"
#include "agent/own_files.h"
#include "agent/workspace_path.h"
#include "browser/engine.h"
#include "browser/tab.h"
#include "core/json.h"
#include "ui/kit/icons.h"
#include "ui/panel/browser_view.h"
#include "ui/shell/desktop.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/panel_tools.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

namespace {

std::string WorkspaceOfChat(DesktopUI& ui, const std::optional<std::string>& chat) {
  if (chat && ui.runs) {
    if (SavedChat* saved = ui.runs->savedChat(*chat)) return saved->Config.Workspace;
  }
  return ui.cfg.Workspace;
}

core::OrderedJson InfoJSON(const browser::Info& info) {
  core::OrderedJson j;
  browser::to_json(j, info);
  return j;
}

// A saved tab's page record; an empty adaptive one when it has none. A
// start error of the last run is not carried over.
browser::Info SavedInfo(const SavedTab& saved) {
  browser::Info info;
  if (!saved.Browser || !saved.Browser->is_object()) {
    info.Adaptive = true;
    return info;
  }
  const core::OrderedJson& b = *saved.Browser;
  auto text = [&](const char* key) {
    auto it = b.find(key);
    return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = b.find(key);
    return it != b.end() && it->is_boolean() && it->get<bool>();
  };
  info.ID = text("id");
  info.URL = text("url");
  info.Title = text("title");
  if (auto it = b.find("width"); it != b.end() && it->is_number_integer()) info.Width = it->get<int>();
  if (auto it = b.find("height"); it != b.end() && it->is_number_integer()) info.Height = it->get<int>();
  info.Adaptive = flag("adaptive");
  info.Mobile = flag("mobile");
  return info;
}

// The popup a page opened: a new active tab of the same chat.
void Popup(DesktopUI& ui, const std::optional<std::string>& chat, const std::string& target, const std::string& url) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel) return;
  const bool onScreen = panel->owner == chat;
  std::vector<PanelTabPtr>& tabs = onScreen ? panel->tabs : panel->stateOf(chat).tabs;
  tabs.push_back(BrowserTabAttached(ui, chat, tabs, target, browser::Info{.URL = url, .Adaptive = true}));
  if (onScreen) {
    // A page that opens many popups at once is drawn once for all of them.
    panel->active = int(panel->tabs.size()) - 1;
    panel->renderSoon();
    if (panel->target != 1) panel->slide(1);
  } else {
    PanelState& state = panel->stateOf(chat);
    state.active = int(state.tabs.size()) - 1;
    state.open = true;
    // The chat's saved panel follows at once, so a restart keeps the popup.
    if (chat) panel->storeSaved(*chat);
  }
  ui.save();
}

// The desktop's data folder, the state file's: its credential files are
// refused with the program's others. On the UI thread.
std::string DataDir(const DesktopUI& ui) {
  const auto slash = ui.statePath.rfind('/');
  return slash == std::string::npos ? "" : ui.statePath.substr(0, slash);
}

// The refusal of a file outside the workspace when there is no run to ask
// in.
core::Error NeedsApproval(const std::string& path) {
  return core::Error("Opening " + path + " needs your approval because it is outside the workspace");
}

// The file fence of a chat's browser tabs: a credential file of the
// program never loads; another file inside the chat's workspace loads; in a
// run in "yolo" mode any file loads, as every approval of such a run
// passes; any other waits for the user's answer in the chat's run, one
// question for every tab of the chat that wants the file, and is refused
// when the chat has no run going to ask in or the run already waits on a
// few such questions. Only the user's own answer stands for the tab's later
// requests. `chat` is read on the UI thread; `answer` is called once, maybe
// later.
void FenceFile(DesktopUI& ui, const core::Context& life, const std::function<std::optional<std::string>()>& chat,
               const std::string& path, const browser::DevToolsPage::FenceAnswer& answer) {
  std::string workspace, dataDir;
  std::optional<std::string> id;
  onUI(life, &ui, [&] {
    id = chat();
    workspace = WorkspaceOfChat(ui, id);
    dataDir = DataDir(ui);
  });
  if (auto err = life.Err()) return answer(core::Unexpected(*err), false);
  if (auto ok = agent::refuseCredentialFile(dataDir, path); !ok) return answer(ok, false);
  if (agent::WorkspacePath(workspace, path)) return answer({}, true);
  bool asked = false, yolo = false;
  onUI(life, &ui, [&] {
    if (!id || !ui.runs) return;
    if (auto c = ui.runs->conversation(*id); c && c->run && !c->run->ctx.Done() && c->run->yolo) {
      yolo = true;
      return;
    }
    asked = true;
    ui.runs->askShared(*id, "file:" + path, "Open a file outside the workspace?", path, life,
                       [answer, path](SharedAnswer a) {
                         switch (a) {
                           case SharedAnswer::Allowed:
                             return answer({}, true);
                           case SharedAnswer::Denied:
                             return answer(core::Failure("The user denied opening " + path), true);
                           case SharedAnswer::Busy:
                             return answer(core::Failure("Opening " + path +
                                                         " was refused without asking: the chat's pages already wait for "
                                                         "your answers about other files outside the workspace"),
                                           false);
                           case SharedAnswer::Ended:
                           case SharedAnswer::NoRun:
                             break;
                         }
                         answer(core::Unexpected(NeedsApproval(path)), false);
                       });
  });
  if (yolo) return answer({}, false);
  if (asked) return;
  if (auto err = life.Err()) return answer(core::Unexpected(*err), false);
  answer(core::Unexpected(NeedsApproval(path)), false);
}

// The fence asked before the agent opens an address; any other address
// than a file passes. A file outside the workspace is the run's own
// approval, under the run's approval mode.
core::Status CheckFileAddress(DesktopUI& ui, const core::Context& ctx, const std::string& chatID,
                              const std::string& address) {
  auto path = browser::LocalFilePath(address);
  if (!path) return {};
  std::string workspace;
  agent::Emitter emitter;
  std::string dataDir;
  onUI(ctx, &ui, [&] {
    workspace = WorkspaceOfChat(ui, chatID);
    dataDir = DataDir(ui);
    if (!ui.runs) return;
    if (auto c = ui.runs->conversation(chatID); c && c->run && c->run->pump) emitter = c->run->pump->Emitter();
  });
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  if (auto ok = agent::refuseCredentialFile(dataDir, *path); !ok) return ok;
  if (agent::WorkspacePath(workspace, *path)) return {};
  if (!emitter) return core::Unexpected(NeedsApproval(*path));
  if (!ui.backend.confirm(ctx, emitter, "Open a file outside the workspace?", *path)) {
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    return core::Failure("The user denied opening " + *path);
  }
  return {};
}

}  // namespace

PanelTabPtr BrowserTabAttached(DesktopUI& ui, const std::optional<std::string>& chat,
                               const std::vector<PanelTabPtr>& tabs, const std::string& attachTarget,
                               browser::Info info, const std::string& approvedFile) {
  info.PixelRatio = CanvasScale(ui);
  if (!ui.browser) {
    ui.browser = browser::NewBrowserEngine(ui.ctx);
    ui.browser->Scale = info.PixelRatio;
  }
  std::shared_ptr<browser::Session> session;
  for (const PanelTabPtr& tab : tabs) {
    if (tab->browser && !tab->browser->Life().Done()) {
      session = tab->browser->session();
      break;
    }
  }
  if (!session) session = browser::NewBrowserSession(ui.browser);
  auto page = browser::NewBrowserPage(session, std::move(info));
  page->AttachTarget = attachTarget;

  auto* view = new BrowserView(ui, chat, page);
  // The page's tasks reach the view only through its link, which drops
  // what arrives after the view is gone.
  std::shared_ptr<BrowserLink> link = view->link();
  page->OnFrame = [link](const browser::Image& image) { link->frame(image); };
  page->OnLogs = [link] { link->logsChanged(); };
  page->OnChange = [link](const browser::Info& now) {
    link->post([now](BrowserView& v) {
      if (v.alive()) v.changed(now);
    });
  };
  page->OnCursor = [link](double x, double y) {
    link->post([x, y](BrowserView& v) {
      if (v.alive()) v.screen()->glide(x, y);
    });
  };
  page->OnPopup = [link](const std::string& target, const std::string& url) {
    link->post([target, url](BrowserView& v) {
      if (v.alive()) Popup(v.ui(), v.chat(), target, url);
    });
  };
  page->OnClosed = [link] {
    link->post([](BrowserView& v) { RemoveBrowser(v.ui(), v.chat(), v.page().get()); });
  };
  DesktopUI* root = &ui;
  page->FileRefusal = [dataDir = DataDir(ui)](const std::string& path, int opened) {
    return agent::refuseCredentialFile(dataDir, path, opened);
  };
  page->FileFence = [root, link](const core::Context& life, const std::string& path,
                                 const browser::DevToolsPage::FenceAnswer& answer) {
    // The tab may have moved from the new-chat screen to a chat.
    auto chatOfTab = [link]() -> std::optional<std::string> {
      std::lock_guard lock(link->mu);
      return link->view ? link->view->chat() : std::nullopt;
    };
    FenceFile(*root, life, chatOfTab, path, answer);
  };
  if (!approvedFile.empty()) page->AllowFile(approvedFile);
  page->StartAsync();

  auto tab = std::make_shared<PanelTab>();
  tab->kind = "browser";
  tab->title = "Browser";
  tab->icon = kit::icon("browser");
  tab->content = view;
  tab->browser = page;
  tab->workspace = WorkspaceOfChat(ui, chat);
  std::weak_ptr<browser::DevToolsPage> weak = page;
  tab->browserInfo = [weak]() -> core::OrderedJson {
    auto p = weak.lock();
    return p ? InfoJSON(p->Snapshot()) : core::OrderedJson();
  };
  tab->cancel = [weak] {
    if (auto p = weak.lock()) p->Close();
  };
  QPointer<BrowserView> viewRef(view);
  tab->adopted = [viewRef](const std::string& chatID) {
    if (viewRef) viewRef->setChat(chatID);
  };
  return tab;
}

namespace {

// Gives `entry` the keyboard, its text selected, now when it shows or else
// at its first show.
class FocusAtShow final : public QObject {
 public:
  explicit FocusAtShow(QLineEdit* entry) : QObject(entry) { entry->installEventFilter(this); }

  static void take(QLineEdit* entry) {
    entry->setFocus(Qt::OtherFocusReason);
    entry->selectAll();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Show) {
      auto* entry = static_cast<QLineEdit*>(watched);
      entry->removeEventFilter(this);
      QMetaObject::invokeMethod(entry, [entry] { take(entry); }, Qt::QueuedConnection);
      deleteLater();
    }
    return false;
  }
};

void FocusWhenShown(QLineEdit* entry) {
  if (entry->isVisible()) return FocusAtShow::take(entry);
  new FocusAtShow(entry);
}

}  // namespace

void OpenBrowser(DesktopUI& ui) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel) return;
  auto tab = BrowserTabAttached(ui, panel->owner, panel->tabs, "",
                                browser::Info{.URL = "about:blank", .Adaptive = true});
  QPointer<QWidget> content = tab->content;
  panel->tabs.push_back(std::move(tab));
  panel->choose(int(panel->tabs.size()) - 1);
  panel->slide(1);
  // The entry holds "about:blank": selected, so that what the user types
  // replaces it. It takes the keyboard once it is on screen: the panel may
  // draw after this turn, and a hidden widget never keeps the focus.
  if (auto* view = qobject_cast<BrowserView*>(content.data())) {
    FocusWhenShown(view->address());
  }
}

void SyncBrowsers(DesktopUI& ui) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel) return;
  const browser::DevToolsPage* visible = nullptr;
  if (panel->target > 0 && panel->active >= 0 && panel->active < int(panel->tabs.size())) {
    visible = panel->tabs[std::size_t(panel->active)]->browser.get();
  }
  auto apply = [visible](const std::vector<PanelTabPtr>& tabs) {
    for (const PanelTabPtr& tab : tabs) {
      if (tab->browser) tab->browser->SetVisible(tab->browser.get() == visible);
    }
  };
  apply(panel->tabs);
  apply(panel->home.tabs);
  for (const auto& [id, state] : panel->chatStates()) apply(state.tabs);
}

void RemoveBrowser(DesktopUI& ui, const std::optional<std::string>& chat, const browser::Page* page) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel || !page) return;
  auto holds = [page](const PanelTabPtr& tab) { return tab->browser.get() == page; };
  if (panel->owner == chat) {
    auto it = std::find_if(panel->tabs.begin(), panel->tabs.end(), holds);
    if (it != panel->tabs.end()) panel->close(int(it - panel->tabs.begin()));
    return;
  }
  // A chat without a live panel state has no live tabs to remove.
  if (chat && !panel->hasState(*chat)) return;
  PanelState& state = panel->stateOf(chat);
  auto it = std::find_if(state.tabs.begin(), state.tabs.end(), holds);
  if (it == state.tabs.end()) return;
  PanelTabPtr tab = *it;
  state.tabs.erase(it);
  tab->dispose();
  state.active = std::min(state.active, int(state.tabs.size()) - 1);
  if (chat) panel->storeSaved(*chat);
  ui.save();
}

// --- The agent's browser tools -------------------------------------------------------------

namespace {

// What the tab step leaves behind for the tool thread.
struct TabStep {
  std::vector<browser::Info> infos;
  std::shared_ptr<browser::DevToolsPage> chosen;
  std::optional<core::Error> err;
};

// Stores the chat's list and active tab, opens its panel and saves.
void Commit(DesktopUI& ui, const std::string& chatID, std::vector<PanelTabPtr> tabs, int active) {
  ToolPanel& panel = *ui.toolPanel;
  if (panel.owner == chatID) {
    panel.tabs = std::move(tabs);
    panel.active = active;
    panel.render();
    if (panel.target == 0) panel.slide(1);
    panel.stash();
  } else {
    PanelState& state = panel.stateOf(chatID);
    state.tabs = std::move(tabs);
    state.active = active;
    state.open = true;
    panel.storeSaved(chatID);
  }
  ui.save();
}

TabStep RunTabStep(DesktopUI& ui, const std::string& chatID, std::string_view tool,
                   const agent::BrowserToolArgs& args, const std::string& address) {
  TabStep out;
  ToolPanel* panel = ui.toolPanel;
  if (!panel || !ui.runs || !ui.runs->savedChat(chatID)) {
    out.err = core::Error("This chat is gone");
    return out;
  }
  const bool onScreen = panel->owner == chatID;
  std::vector<PanelTabPtr> tabs = onScreen ? panel->tabs : panel->stateOf(chatID).tabs;
  int active = onScreen ? panel->active : panel->stateOf(chatID).active;

  int chosen = -1;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (!tabs[i]->browser) continue;
    browser::Info info = tabs[i]->browser->Snapshot();
    if (!args.TabID.empty() && info.ID == args.TabID) chosen = int(i);
    out.infos.push_back(std::move(info));
  }
  if (args.TabID.empty()) chosen = DefaultToolTab(tabs, active, [](const auto& t) { return t->browser != nullptr; });

  if (tool == "browser_tabs") {
    if (args.Action == "list") return out;
    if (args.Action == "open") {
      // The address was put to the fence before the tab step.
      auto tab = BrowserTabAttached(ui, chatID, tabs, "", browser::Info{.URL = address, .Adaptive = true},
                                    browser::LocalFilePath(address).value_or(""));
      out.chosen = tab->browser;
      tabs.push_back(std::move(tab));
      const int last = int(tabs.size()) - 1;
      Commit(ui, chatID, std::move(tabs), last);
      return out;
    }
    if (args.Action == "close" || args.Action == "select") {
      if (chosen < 0) {
        out.err = core::Error("No browser tab with this ID in this chat");
        return out;
      }
      if (args.Action == "select") {
        out.chosen = tabs[std::size_t(chosen)]->browser;
        Commit(ui, chatID, std::move(tabs), chosen);
        return out;
      }
      PanelTabPtr closing = tabs[std::size_t(chosen)];
      tabs.erase(tabs.begin() + chosen);
      closing->dispose();
      active = std::min(active, int(tabs.size()) - 1);
      Commit(ui, chatID, std::move(tabs), active);
      return out;
    }
    out.err = core::Error("Unknown browser tab action");
    return out;
  }
  if (chosen < 0) {
    out.err = core::Error("No browser tab in this chat; open one with browser_tabs first");
    return out;
  }
  out.chosen = tabs[std::size_t(chosen)]->browser;
  Commit(ui, chatID, std::move(tabs), chosen);
  return out;
}

}  // namespace

agent::PanelToolHandler BrowserTools(DesktopUI& ui, const std::string& chatID) {
  DesktopUI* root = &ui;
  return [root, chatID](const core::Context& ctx, std::string_view tool,
                        std::string_view raw) -> core::Result<agent::PanelToolResult> {
    auto args = agent::DecodeBrowserToolArgs(raw);
    if (!args) return core::Unexpected(args.error());

    // An address the agent names is put to the fence before any tab waits
    // for it; the tab's own fence then lets the approved file load.
    std::string address;
    std::optional<std::string> approvedFile;
    if (tool == "browser_tabs" && args->Action == "open") {
      auto normal = browser::URL(args->URL);
      if (!normal) return core::Unexpected(normal.error());
      address = *normal;
      if (auto ok = CheckFileAddress(*root, ctx, chatID, address); !ok) return core::Unexpected(ok.error());
    } else if (tool == "browser_navigate" && args->Action == "navigate") {
      // An address the page refuses is reported by the page.
      if (auto normal = browser::URL(args->URL)) {
        if (auto ok = CheckFileAddress(*root, ctx, chatID, *normal); !ok) return core::Unexpected(ok.error());
        approvedFile = browser::LocalFilePath(*normal);
      }
    }

    TabStep step;
    onUI(ctx, root, [&] { step = RunTabStep(*root, chatID, tool, *args, address); });
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    if (step.err) return core::Unexpected(*step.err);
    if (approvedFile) step.chosen->AllowFile(*approvedFile);

    if (tool == "browser_tabs") {
      if (args->Action == "list") {
        core::OrderedJson list = nullptr;
        for (const auto& info : step.infos) list.push_back(InfoJSON(info));
        return agent::PanelToolResult{.Text = core::Marshal(core::OrderedJson{{"tabs", list}})};
      }
      if (args->Action == "close") return agent::PanelToolResult{.Text = "Browser tab closed."};
    }
    return agent::RunBrowserToolOnTab(ctx, *step.chosen, tool, *args);
  };
}

void InstallBrowser(DesktopUI& ui) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel) return;
  DesktopUI* root = &ui;
  panel->openBrowser = [root] { OpenBrowser(*root); };
  panel->syncBrowsers = [root] { SyncBrowsers(*root); };
  panel->makers["browser"] = [root](const std::string& chatID, const SavedTab& saved) {
    // The chat's state is being restored: the tabs made so far lend their
    // browser session.
    const std::vector<PanelTabPtr>& before = root->toolPanel->stateOf(chatID).tabs;
    return BrowserTabAttached(*root, chatID, before, "", SavedInfo(saved));
  };
  if (ui.runs) ui.runs->browserTools = [root](const std::string& chatID) { return BrowserTools(*root, chatID); };
}

}  // namespace corvel::ui
