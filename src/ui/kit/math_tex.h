// TeX formulas as pictures: `latex` compiles a one-formula document and
// `dvipng` turns it into a transparent PNG in the text colour. One worker
// thread makes the formulas one at a time; results stay in memory for the
// typesetter's life and on disk beyond it. Without both programs on the
// PATH nothing is queued and callers show the formula's source.
#pragma once

#include <QImage>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace corvel::ui::kit {

struct MathPicture {
  QImage image;       // full resolution: three pixels per unit
  float width = 0;    // in text units
  float height = 0;
  float depth = 0;    // how far the picture reaches below the baseline
};
using MathPicturePtr = std::shared_ptr<const MathPicture>;

struct TypesetterOptions {
  // The PATH searched for `latex` and `dvipng` and given to them; empty:
  // the process's PATH.
  std::string path;
  // The disk cache folder; none: "corvel/math" in the user's cache folder
  // (no disk cache when that is unknown).
  std::optional<std::string> cacheDir;
  // One limit for both programs of a formula.
  std::chrono::milliseconds limit{12000};
  size_t queueRoom = 256;
  // Posts a callback to the UI thread; empty: Qt's queued dispatch onto
  // the application object.
  std::function<void(std::function<void()>)> post;
};

class Typesetter {
 public:
  explicit Typesetter(TypesetterOptions options = {});
  // Stops the worker as stop() does.
  ~Typesetter();
  // Stops the worker for good, killing a running TeX program, and joins it;
  // later calls to typeset find nothing.
  void stop();
  Typesetter(const Typesetter&) = delete;
  Typesetter& operator=(const Typesetter&) = delete;

  // The desktop's typesetter, made on first use and stopped when the
  // application object goes.
  static Typesetter& Shared();

  struct Result {
    MathPicturePtr picture;  // null: not ready, failed, or not possible
    bool pending = false;    // a job for it is queued or running
  };
  // UI thread. The picture when made; otherwise queues the formula. When the
  // result is pending and `onReady` is set, it is registered as by
  // whenTypeset under the same lock, so that a formula finishing at once
  // cannot slip past it.
  Result typeset(const std::string& source, bool display, float size, std::function<void()> onReady = {});
  // UI thread. `callback` runs once on the UI thread after the next formula
  // (any formula) finishes.
  void whenTypeset(std::function<void()> callback);
  // Runs after the waiters of each finished formula.
  void setAfterFormulas(std::function<void()> after);
  // Whether `latex` and `dvipng` were found (looked up once).
  bool tools();

  // Disk cache, then the two programs; blocking. `stop` kills a running program.
  core::Result<MathPicturePtr> compose(const std::string& source, bool display, float size,
                                       std::stop_token stop = {}) const;

  // "false|14.0|x^2"
  static std::string memoryKey(const std::string& source, bool display, float size);
  // 24 hexadecimal digits of the SHA-256 of "v2|" and the memory key.
  static std::string diskKey(const std::string& source, bool display, float size);
  // The formula text of the document: environments with numbers become
  // their inner forms in display style.
  static std::string formulaText(const std::string& source, bool display);
  static std::string document(const std::string& formula);
  // dvipng's resolution for a text size.
  static int resolution(float size);

 private:
  struct Job {
    std::string key, source;
    bool display = false;
    float size = 14;
  };
  void work(std::stop_token stop);
  std::string cacheFolder() const;
  void post(std::function<void()> fn) const;

  TypesetterOptions options_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  int tools_ = -1;  // -1 unchecked, 0 missing, 1 present
  bool stopped_ = false;
  std::map<std::string, MathPicturePtr> pictures_;
  std::set<std::string> queued_;
  std::deque<Job> jobs_;
  std::vector<std::function<void()>> waiters_;
  std::function<void()> after_;
  std::jthread worker_;  // started by the first typeset call
};

// A picture from dvipng's PNG and its depth in pixels.
core::Result<MathPicturePtr> mathFromPNG(const QByteArray& png, int depth);

}  // namespace corvel::ui::kit
