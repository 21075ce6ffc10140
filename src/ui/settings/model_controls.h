// The footer's model controls: the model menu (accounts, their models, the
// reasoning effort and speed of the current model, the account's usage
// limits) and the approval control with its menu. One ModelControls lives
// under the desktop's root record and owns the limits cache and the tasks
// that load limits.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/accounts.h"
#include "agent/app.h"
#include "agent/capabilities.h"
#include "core/context.h"
#include "ui/kit/sheet.h"

namespace corvel::ui::kit {
class KineticScroll;
class Label;
class Sheet;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class DesktopUI;
class Holder;
class StepSlider;

// The state of one open model menu; dropped when it closes.
struct ModelMenuState {
  QPointer<kit::Sheet> sheet;
  core::Context ctx;
  std::map<std::string, std::vector<std::string>> accounts;  // connection ID → option keys
  std::vector<agent::Connection> enabled;
  std::string shown;
  std::vector<kit::TapRow*> accountRows, modelRows, effortRows, chips;
  std::vector<QWidget*> accountWrappers;
  std::map<std::string, agent::AccountLimits> limits;  // what the strip draws
  int column = 0, row = 0;
  StepSlider* slider = nullptr;
  kit::Label* title = nullptr;
  kit::Label* description = nullptr;
  Holder* modelBody = nullptr;
  Holder* reasoningBody = nullptr;
  Holder* strip = nullptr;
  kit::KineticScroll* accountScroll = nullptr;
  kit::KineticScroll* modelScroll = nullptr;
  std::jthread ticker;
};

class ModelControls : public QObject {
  Q_OBJECT
 public:
  // Binds the model button and the approval control of `ui`'s footer.
  explicit ModelControls(DesktopUI& ui);
  // Closes the menu and joins every limits task.
  ~ModelControls() override;

  // --- Account limits ---------------------------------------------------------------
  // The cache: connection ID → limits, in memory only; the desktop's own
  // (the handoff plan reads it too).
  std::map<std::string, agent::AccountLimits>& accountLimits;
  using LimitsFetch =
      std::function<agent::LimitsAnswer(const core::Context&, const agent::Connection&, const std::string& key)>;
  // How limits are asked for; the engine's ConnectionLimits by default.
  LimitsFetch fetchLimits;
  // The clock of check times.
  std::function<std::chrono::system_clock::time_point()> now;
  // The period of the open menu's limits refresh.
  std::chrono::milliseconds limitsPeriod{60000};
  // Delivers what is known now and, when it is stale, loads it again; the
  // fresh result arrives later on the UI thread while `sheet` is the open
  // menu.
  void loadAccountLimits(const core::Context& ctx, kit::Sheet* sheet,
                         std::function<void(const agent::AccountLimits&)> deliver, const agent::Connection& conn);

  // --- Model menu ------------------------------------------------------------------
  // Opens the menu, or dismisses it when it is open.
  void modelMenu();
  kit::Sheet* open() const;
  ModelMenuState* menu() const { return menu_.get(); }
  // Shows an account's models and rebuilds what depends on `cfg`.
  void showAccount(const std::string& id);
  // The SPEED block for a choice.
  QWidget* speedChips(const agent::ModelChoice& choice);

  // --- Approval ---------------------------------------------------------------------
  void updateApprovalControl();
  void approvalMenu();
  void setApprovalMode(const std::string& mode);

 private:
  void tapAccount(std::size_t i);
  void tapModel(const std::string& key);
  void effortChanged(int step);
  void rebuildReasoning();
  void refreshStrip();
  bool onKey(int key);
  void focusRows();
  void closed(kit::Sheet* sheet);
  void startLimits(bool includeDisabled);

  DesktopUI& ui_;
  std::unique_ptr<ModelMenuState> menu_;
  // A fetch of an account's limits for one menu; while one is under way,
  // the menu's ticks start no other for that account.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::string account;
    QPointer<kit::Sheet> sheet;  // read on the UI thread only
    std::jthread thread;
  };
  std::vector<Task> tasks_;
};

// The controls installed on the desktop, or null.
ModelControls* ModelControlsOf(const DesktopUI& ui);
// The mode in effect: "auto" counts as "approval" unless the current
// provider is "openai" or "claudecode".
std::string EffectiveApprovalMode(const DesktopUI& ui);
// Refreshes the approval control when the controls are installed.
void UpdateApprovalControl(DesktopUI& ui);

// Applies a model choice to `cfg` and the open chat and updates the model
// button and the approval control.
void SelectModel(DesktopUI& ui, const agent::ModelChoice& choice);
// Re-applies the model that `cfg` names (after a chat was opened); starts a
// model-list load when the model is not known yet.
void ShowChatModel(DesktopUI& ui);

}  // namespace corvel::ui
