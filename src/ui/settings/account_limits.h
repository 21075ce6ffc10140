// The usage-limits strip of the model menu: one gauge per usage window of
// the account shown (share left, reset time), or a one-line note.
#pragma once

#include <QRectF>
#include <QString>
#include <chrono>
#include <string>

#include "agent/accounts.h"
#include "agent/records.h"
#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

// The notes that stand in for limits.
inline constexpr const char* kLimitsNotProvided = "Limits not provided";
inline constexpr const char* kLimitsLoading = "Loading limits\u2026";
inline constexpr const char* kLimitsUnavailable = "Limits unavailable";

// A record with only a note (no windows, no check time).
agent::AccountLimits LimitsNote(const std::string& note);
// Whether the provider's account reports usage limits.
bool ProviderHasLimits(const std::string& provider);

// The icon of an account: the provider's mark for "vllm", "openai",
// "claudecode" and "openrouter", else the plug.
kit::IconPtr ModelAccountBadge(const std::string& provider);

// "HH:MM" and "DD/MM HH:MM" in local time.
QString LocalClock(std::chrono::system_clock::time_point at);
QString LocalDayClock(std::chrono::system_clock::time_point at);

// One usage window: label, share left, a bar and the reset time.
class LimitGauge : public kit::Widget {
  Q_OBJECT
 public:
  explicit LimitGauge(agent::AccountLimitWindow window, QWidget* parent = nullptr);
  QSizeF minSize() const override { return {98, 38}; }

  struct Drawn {
    kit::TextObject label, share, reset;
    QRectF track, fill;
    kit::Rgba fillColor;
  };
  // The objects laid out at the current width.
  Drawn drawn() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  agent::AccountLimitWindow window_;
};

// The strip of one account: a separator, a header (badge, name, tag, check
// time) and the gauges or the note. 77 units high.
class LimitStrip : public kit::Widget {
  Q_OBJECT
 public:
  LimitStrip(const agent::AccountLimits& limits, const agent::Connection& conn, const std::string& failure,
             QWidget* parent = nullptr);
  QSizeF minSize() const override { return {0, 77}; }

  struct Header {
    QRectF badge;
    kit::TextObject name, tag, checked;
  };
  Header header() const;
  // The note shown in place of gauges, empty when there are gauges.
  const QString& note() const { return note_; }
  // The gauges' holder (a horizontal scroller), null with a note.
  QWidget* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  kit::IconPtr badge_;
  QString name_, tag_, checked_, note_;
  QWidget* body_ = nullptr;
};

}  // namespace corvel::ui
