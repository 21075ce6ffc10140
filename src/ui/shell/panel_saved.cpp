// The side panel's records in state.json: a chat's panel as saved, read
// back and written into the chat's record.
#include <optional>

#include "ui/shell/desktop_record.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {

using core::OrderedJson;

// --- Saved records ----------------------------------------------------------------

OrderedJson PanelRecord(const SavedPanel& p) {
  OrderedJson out = OrderedJson::object();
  if (p.Open) out["open"] = true;
  // A width of 0 means none was chosen for this chat, so the key is left out and the reader falls
  // back to 0 again.
  if (p.Width != 0) out["width"] = double(p.Width);
  // Position 0 is the default and is omitted; -1, for no active tab, differs from 0 and is
  // therefore written.
  if (p.Active != 0) out["active"] = p.Active;
  if (!p.Tabs.empty()) {
    OrderedJson tabs = OrderedJson::array();
    for (const SavedTab& t : p.Tabs) {
      OrderedJson tab = OrderedJson::object();
      tab["kind"] = t.Kind;
      // A page record that is null counts as none; ReadPanelRecord() takes only an object here.
      if (t.Browser && !t.Browser->is_null()) tab["browser"] = *t.Browser;
      if (t.Index != 0) tab["index"] = t.Index;
      tabs.push_back(std::move(tab));
    }
    out["tabs"] = std::move(tabs);
  }
  return out;
}

std::optional<SavedPanel> ReadPanelRecord(const OrderedJson& r) {
  if (!r.is_object()) return std::nullopt;
  SavedPanel p;
  if (auto it = r.find("open"); it != r.end() && it->is_boolean()) p.Open = it->get<bool>();
  if (auto it = r.find("width"); it != r.end() && it->is_number()) p.Width = it->get<float>();
  if (auto it = r.find("active"); it != r.end() && it->is_number_integer()) p.Active = it->get<int>();
  if (auto it = r.find("tabs"); it != r.end() && it->is_array()) {
    for (const OrderedJson& t : *it) {
      if (!t.is_object()) continue;
      SavedTab tab;
      // An entry without a usable kind is still added with an empty Kind, so the tabs after it
      // keep the positions that Active counts.
      if (auto k = t.find("kind"); k != t.end() && k->is_string()) tab.Kind = k->get<std::string>();
      if (auto b = t.find("browser"); b != t.end() && b->is_object()) tab.Browser = *b;
      if (auto i = t.find("index"); i != t.end() && i->is_number_integer()) tab.Index = i->get<int>();
      p.Tabs.push_back(std::move(tab));
    }
  }
  return p;
}

std::optional<SavedPanel> SavedOf(const PanelState& s) {
  // The active index alone is not worth a record: with no tabs it says nothing.
  if (!s.open && s.tabs.empty() && s.width == 0) return std::nullopt;
  SavedPanel p;
  p.Open = s.open;
  p.Width = s.width;
  p.Active = s.active;
  for (const PanelTabPtr& tab : s.tabs) {
    SavedTab t;
    t.Kind = tab->kind;
    t.Index = tab->index;
    // The page's record is asked for at this moment, so what is saved is the page as it stands
    // now.
    if (tab->browserInfo) t.Browser = tab->browserInfo();
    p.Tabs.push_back(std::move(t));
  }
  return p;
}

std::optional<SavedPanel> ToolPanel::readSaved(const std::string& chatID) const {
  for (const SavedChat& chat : ui_.chats) {
    if (chat.ID != chatID) continue;
    auto it = chat.Rest.find("panel");
    if (it == chat.Rest.end()) return std::nullopt;
    return ReadPanelRecord(*it);
  }
  return std::nullopt;
}

void ToolPanel::writeSaved(const std::string& chatID, const std::optional<SavedPanel>& panel) {
  for (SavedChat& chat : ui_.chats) {
    if (chat.ID != chatID) continue;
    if (panel) {
      chat.Rest["panel"] = PanelRecord(*panel);
    } else {
      chat.Rest.erase("panel");
    }
    return;
  }
}

void ToolPanel::storeSaved(const std::string& chatID) {
  // A chat without a live state is left alone, since its record is then the only copy of its tabs.
  if (auto it = chats_.find(chatID); it != chats_.end()) writeSaved(chatID, SavedOf(it->second));
}

}  // namespace corvel::ui
