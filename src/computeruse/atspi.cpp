/*
 * Reads and drives the controls of other applications over the accessibility bus (AT-SPI2), naming
 * them by UI Automation control types. State finds a window's root element, walks its tree and
 * keeps a counted reference to each element it returns. Act and SetValue take an index into that
 * kept list, so they work only after a State call and only against the latest successful one.
 * Doctor answers whether the bus can be reached. State and Doctor connect through init when first
 * needed.
 */
#include <atspi/atspi.h>

#include <cstdlib>
#include <deque>

#include "computeruse/x11_desktop.h"

namespace corvel::computeruse {

// Several roles share one result: entry, password and plain text roles all give
// "ControlType.Edit". The helper's element selector also compares against "ControlType." plus a
// short role name, so a result without that prefix could no longer be found by its short name.
std::string controlTypeOfRole(int role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "ControlType.Button";
    case ATSPI_ROLE_CHECK_BOX:
      return "ControlType.CheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "ControlType.RadioButton";
    case ATSPI_ROLE_COMBO_BOX:
      return "ControlType.ComboBox";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return "ControlType.Edit";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
      return "ControlType.Text";
    case ATSPI_ROLE_LINK:
      return "ControlType.Hyperlink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "ControlType.Image";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "ControlType.List";
    case ATSPI_ROLE_LIST_ITEM:
      return "ControlType.ListItem";
    case ATSPI_ROLE_MENU:
      return "ControlType.Menu";
    case ATSPI_ROLE_MENU_BAR:
      return "ControlType.MenuBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "ControlType.MenuItem";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "ControlType.Window";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DESKTOP_FRAME:
      return "ControlType.Pane";
    case ATSPI_ROLE_PROGRESS_BAR:
      return "ControlType.ProgressBar";
    case ATSPI_ROLE_SCROLL_BAR:
      return "ControlType.ScrollBar";
    case ATSPI_ROLE_SEPARATOR:
      return "ControlType.Separator";
    case ATSPI_ROLE_SLIDER:
      return "ControlType.Slider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "ControlType.Spinner";
    case ATSPI_ROLE_STATUS_BAR:
      return "ControlType.StatusBar";
    case ATSPI_ROLE_PAGE_TAB:
      return "ControlType.TabItem";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "ControlType.Tab";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
      return "ControlType.Table";
    case ATSPI_ROLE_TABLE_CELL:
      return "ControlType.DataItem";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "ControlType.HeaderItem";
    case ATSPI_ROLE_HEADER:
      return "ControlType.Header";
    case ATSPI_ROLE_TREE:
      return "ControlType.Tree";
    case ATSPI_ROLE_TREE_ITEM:
      return "ControlType.TreeItem";
    case ATSPI_ROLE_TOOL_BAR:
      return "ControlType.ToolBar";
    case ATSPI_ROLE_TOOL_TIP:
      return "ControlType.ToolTip";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return "ControlType.Document";
    case ATSPI_ROLE_CALENDAR:
      return "ControlType.Calendar";
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_SECTION:
      return "ControlType.Group";
    // Roles without a case above, and integers that are no role at all, still get a non-empty
    // name.
    default:
      return "ControlType.Custom";
  }
}

namespace {

constexpr const char* kUnavailable =
    "Desktop accessibility (AT-SPI2) is not reachable. Use screenshot and coordinates, or ask the user to turn on "
    "assistive technologies (install at-spi2-core, run gsettings set org.gnome.desktop.interface "
    "toolkit-accessibility true) and restart the application.";

// Takes a GError, returns its message and frees it.
std::string takeError(GError* err) {
  // A GLib-style call can report failure and leave the error null, so null has its own text. The
  // message is copied before g_error_free releases it.
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

// Takes ownership of a string allocated by GLib: it is copied, then freed. Null becomes an empty
// string, so callers can pass the result of a failed read straight in.
std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

class AtspiAccessibility final : public Accessibility {
 public:
  ~AtspiAccessibility() override { clear(); }

  // Each pointer in the queue owns one reference. An element taken off the queue either hands that
  // reference to elements_ or drops it, and whatever is still queued at the end is released, so no
  // path may leave the loop without doing one of these.
  core::Result<std::vector<AccessNode>> State(const WindowInfo& window, int maxNodes, bool& truncated) override {
    if (auto s = init(); !s) return core::Unexpected(s.error());
    // The lookup comes before clear() so that a window without accessibility leaves the previous
    // elements in place, and indexes from the last successful call still fit them.
    AtspiAccessible* root = findWindow(window);
    if (root == nullptr) {
      return core::Failure("The window " + window.title +
                           " does not expose accessibility. Use screenshot and coordinates instead.");
    }
    clear();
    std::vector<AccessNode> nodes;
    std::deque<AtspiAccessible*> queue{root};
    // Taking from the front and adding children at the back gives breadth-first order, so a small
    // limit yields the upper levels of the window rather than one deep branch.
    while (!queue.empty() && static_cast<int>(nodes.size()) < maxNodes) {
      AtspiAccessible* acc = queue.front();
      queue.pop_front();
      GError* err = nullptr;
      AccessNode node;
      // The role read also serves as the test that the element still exists. The reads after it
      // ignore their errors and fall back to empty or default fields.
      AtspiRole role = atspi_accessible_get_role(acc, &err);
      if (err != nullptr) {  // vanished while being read
        g_error_free(err);
        g_object_unref(acc);
        continue;
      }
      node.role = controlTypeOfRole(role);
      node.name = takeString(atspi_accessible_get_name(acc, nullptr));
      node.automationId = takeString(atspi_accessible_get_accessible_id(acc, nullptr));
      if (AtspiStateSet* states = atspi_accessible_get_state_set(acc)) {
        // Either state counts as enabled. If no state set can be read, the node keeps its default
        // of enabled.
        node.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                       atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        g_object_unref(states);
      }
      if (AtspiComponent* comp = atspi_accessible_get_component_iface(acc)) {
        if (AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          // A negative size is not a usable rectangle, so bounds stays unset, which the helper
          // answers as null. Zero sizes are kept.
          if (r->width >= 0 && r->height >= 0) node.bounds = Rect{r->x, r->y, r->width, r->height};
          g_free(r);
        }
        g_object_unref(comp);
      }
      // Both lists grow together, which makes position i in the answer the same element as
      // elements_[i]. An element that vanished is added to neither.
      elements_.push_back(acc);
      nodes.push_back(std::move(node));
      int n = atspi_accessible_get_child_count(acc, nullptr);
      // The cap keeps a huge container from being fetched whole: with maxNodes 500, a list of
      // 10000 rows stops once 500 elements wait. At least one node is already stored by then, so
      // the outer loop normally ends with elements left over and truncated comes out true. A
      // failed count of -1 skips the loop.
      for (int i = 0; i < n && static_cast<int>(queue.size()) < maxNodes; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, nullptr)) queue.push_back(child);
      }
    }
    truncated = !queue.empty();
    for (AtspiAccessible* left : queue) g_object_unref(left);
    return nodes;
  }

  // Focus uses the component interface, select first tries the parent's selection, and everything
  // else runs one of the element's own named actions.
  core::Status Act(std::size_t index, const std::string& action) override {
    if (index >= elements_.size()) return core::Failure("Invalid element index.");
    AtspiAccessible* acc = elements_[index];
    GError* err = nullptr;
    if (action == "focus") {
      AtspiComponent* comp = atspi_accessible_get_component_iface(acc);
      if (comp == nullptr) return core::Failure("This element cannot take the focus.");
      bool ok = atspi_component_grab_focus(comp, &err);
      g_object_unref(comp);
      if (!ok) return core::Failure("Could not focus the element: " + takeError(err));
      return {};
    }
    // Selection belongs to the container, so the parent is asked to select this child by its
    // position. If there is no parent, no selection interface or no success, control falls through
    // to the named actions below.
    if (action == "select") {
      AtspiAccessible* parent = atspi_accessible_get_parent(acc, nullptr);
      AtspiSelection* sel = parent != nullptr ? atspi_accessible_get_selection_iface(parent) : nullptr;
      bool ok = false;
      if (sel != nullptr) {
        int at = atspi_accessible_get_index_in_parent(acc, nullptr);
        ok = at >= 0 && atspi_selection_select_child(sel, at, nullptr);
        g_object_unref(sel);
      }
      if (parent != nullptr) g_object_unref(parent);
      if (ok) return {};
    }
    // Listed by preference. The comparison below is exact, including case.
    static const std::vector<std::string> kInvoke = {"click", "press", "activate", "invoke", "jump"};
    std::vector<std::string> names;
    if (action == "invoke") names = kInvoke;
    else if (action == "toggle") names = {"toggle", "click", "press"};
    else if (action == "select") names = {"select", "click", "press"};
    else if (action == "expand") names = {"expand", "expand or contract", "open"};
    else if (action == "collapse") names = {"collapse", "expand or contract", "close"};
    AtspiAction* act = atspi_accessible_get_action_iface(acc);
    if (act == nullptr) return core::Failure("This element offers no " + action + " action.");
    int n = atspi_action_get_n_actions(act, nullptr);
    int chosen = -1;
    // The wanted names form the outer loop so that their order decides, not the element's. For
    // "invoke" on an element offering "press" and then "click", "click" is tried first and index 1
    // is chosen.
    for (const auto& want : names) {
      for (int i = 0; i < n && chosen < 0; ++i) {
        if (takeString(atspi_action_get_action_name(act, i, nullptr)) == want) chosen = i;
      }
      if (chosen >= 0) break;
    }
    // Only "invoke" accepts whatever action comes first. The other verbs ask for a specific
    // effect, so without a matching name they fail.
    if (chosen < 0 && action == "invoke" && n > 0) chosen = 0;
    bool ok = chosen >= 0 && atspi_action_do_action(act, chosen, &err);
    g_object_unref(act);
    if (!ok) {
      // The error is consumed only when an action was actually run; with nothing chosen, the
      // message says the action is not offered.
      return core::Failure(chosen < 0 ? "This element offers no " + action + " action."
                                      : "The " + action + " action failed: " + takeError(err));
    }
    return {};
  }

  core::Status SetValue(std::size_t index, const std::string& value) override {
    if (index >= elements_.size()) return core::Failure("Invalid element index.");
    AtspiAccessible* acc = elements_[index];
    // Editable text is preferred over a numeric value, and the call replaces the whole contents
    // instead of inserting.
    if (AtspiEditableText* text = atspi_accessible_get_editable_text_iface(acc)) {
      GError* err = nullptr;
      bool ok = atspi_editable_text_set_text_contents(text, value.c_str(), &err);
      g_object_unref(text);
      if (!ok) return core::Failure("Could not set the text: " + takeError(err));
      return {};
    }
    if (AtspiValue* v = atspi_accessible_get_value_iface(acc)) {
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      // The whole string must be a number: "12px" stops at "p" and is refused. The empty string
      // needs its own test, because strtod then leaves end on the terminator as if all had been
      // read.
      bool numeric = end != nullptr && *end == '\0' && !value.empty();
      bool ok = numeric && atspi_value_set_current_value(v, d, nullptr);
      g_object_unref(v);
      if (!numeric) return core::Failure("This element takes a number.");
      if (!ok) return core::Failure("Could not set the value.");
      return {};
    }
    return core::Failure("This element has no value to set.");
  }

  core::Json Doctor() override {
    if (auto s = init(); !s) return {{"available", false}, {"message", s.error().Message()}};
    AtspiAccessible* desktop = atspi_get_desktop(0);
    // A missing desktop and a failed count both end up negative and are reported as unavailable.
    // Zero applications still means the bus answered.
    int apps = desktop != nullptr ? atspi_accessible_get_child_count(desktop, nullptr) : -1;
    if (desktop != nullptr) g_object_unref(desktop);
    if (apps < 0) return {{"available", false}, {"message", kUnavailable}};
    return {{"available", true},
            {"message", "Desktop accessibility (AT-SPI2) is reachable; " + std::to_string(apps) +
                            " applications expose their controls. Applications started without accessibility "
                            "support stay limited to screenshot and coordinates."}};
  }

 private:
  core::Status init() {
    if (inited_) return {};
    // Checked before atspi_init so that a session without a bus address gets the advice text at
    // once. Failures are not remembered, so a later call tries again.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return core::Failure(kUnavailable);
    int rc = atspi_init();
    // atspi_init returns 0 on success and 1 when it was already initialised; both are fine here.
    if (rc != 0 && rc != 1) return core::Failure(kUnavailable);
    inited_ = true;
    return {};
  }

  void clear() {
    for (AtspiAccessible* a : elements_) g_object_unref(a);
    elements_.clear();
  }

  // The window's accessible: among the applications of its process (or all
  // when the window does not name one), the top-level child whose name is
  // the window's title, else the process's first one.
  AtspiAccessible* findWindow(const WindowInfo& window) {
    // The caller owns the returned reference. Null means no match.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return nullptr;
    AtspiAccessible* fallback = nullptr;
    AtspiAccessible* found = nullptr;
    int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps && found == nullptr; ++a) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
      if (app == nullptr) continue;
      guint pid = atspi_accessible_get_process_id(app, nullptr);
      // A pid of 0 means the window names no process; then every application is searched, but only
      // an exact title counts and no fallback is kept.
      bool sameProcess = window.pid != 0 && static_cast<int>(pid) == window.pid;
      if (window.pid == 0 || sameProcess) {
        int n = atspi_accessible_get_child_count(app, nullptr);
        for (int i = 0; i < n && found == nullptr; ++i) {
          AtspiAccessible* top = atspi_accessible_get_child_at_index(app, i, nullptr);
          if (top == nullptr) continue;
          if (takeString(atspi_accessible_get_name(top, nullptr)) == window.title) {
            found = top;
          } else if (sameProcess && fallback == nullptr) {
            // Keeps the reference as a second choice while the search for the exact title goes on.
            fallback = top;
          } else {
            g_object_unref(top);
          }
        }
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    if (found != nullptr) {
      // Only one reference is handed out, so the unused second choice is released here.
      if (fallback != nullptr) g_object_unref(fallback);
      return found;
    }
    return fallback;
  }

  bool inited_ = false;
  // Owned references, in the order of the nodes last returned by State.
  std::vector<AtspiAccessible*> elements_;
};

}  // namespace

// Creating the object does not touch the bus.
std::unique_ptr<Accessibility> NewAtspiAccessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace corvel::computeruse
