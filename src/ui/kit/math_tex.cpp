/*
 * Turns TeX source into pictures by running two outside programs, either directly in compose or
 * through one background worker. A request enters at typeset, which answers from memory or queues
 * a job; the worker takes the job, calls compose, stores the outcome and posts the waiting
 * callbacks. compose tries the disk cache first, and otherwise writes a document into a temporary
 * folder and runs latex and dvipng there under one deadline. The mutex guards the queue, the
 * results and the callbacks, while compose takes no lock, so that a slow TeX run does not hold up
 * typeset.
 */
#include "ui/kit/math_tex.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "ui/kit/theme.h"

namespace corvel::ui::kit {

namespace {

using Clock = std::chrono::steady_clock;

// The closing word boundary makes the whole name count: \input{a} matches, \inputx does not.
const QRegularExpression& unsafeTeXCommand() {
  static const QRegularExpression re(
      QStringLiteral("\\\\(input|include|openin|openout|read|write|immediate|csname|catcode|def|edef|gdef|xdef|let|"
                     "newcommand|renewcommand|usepackage|documentclass|special|verbatiminput|lstinputlisting)\\b"));
  return re;
}

// Matches starred and plain names alike, but not an inner form such as aligned, because the brace
// must follow the name.
const QRegularExpression& numberedEnvironment() {
  static const QRegularExpression re(
      QStringLiteral("\\\\begin\\{(align|alignat|equation|gather|multline|flalign|eqnarray)\\*?\\}"));
  return re;
}

const QRegularExpression& depthLine() {
  static const QRegularExpression re(QStringLiteral("depth=(-?\\d+)"));
  return re;
}

// `from` must not be empty, or find would match for ever.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps a replacement from being searched again.
    pos += to.size();
  }
  return s;
}

// An empty file gives an empty string; only a failure to open or read gives nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += size_t(n);
  }
  // A delayed write error can show up at close, so its result counts too.
  return ::close(fd) == 0;
}

// Searches as a shell does, where an empty entry means the current folder: "/a::/b" tries /a, then
// ".", then /b. Returns an empty string when nothing fits.
std::string lookPath(const std::string& name, const std::string& path) {
  size_t from = 0;
  // The bound is inclusive so that a trailing colon still yields its empty last entry.
  while (from <= path.size()) {
    size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Folders carry the execute bit too, hence the test for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return {};
}

// A folder removed with its content when the holder goes.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Requests `source`'s stop when the deadline passes or `outer` stops.
class Deadline {
 public:
  Deadline(Clock::time_point at, std::stop_token outer)
      : timer_([this, at](std::stop_token stop) {
          std::mutex m;
          std::unique_lock lock(m);
          std::condition_variable_any cv;
          cv.wait_until(lock, stop, at, [] { return false; });
          // The timer thread is also woken when this object is destroyed early; that must not
          // count as a passed deadline.
          if (!stop.stop_requested()) source_.request_stop();
        }),
        outer_(std::move(outer), [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // The order of these members matters: the timer and the callback both use source_, so it is
  // built first and destroyed last.
  std::stop_source source_;
  std::jthread timer_;
  std::stop_callback<std::function<void()>> outer_;
};

}  // namespace

core::Result<MathPicturePtr> mathFromPNG(const QByteArray& png, int depth) {
  QImage image;
  if (!image.loadFromData(png, "PNG")) return core::Failure("the picture cannot be decoded as PNG");
  if (image.width() == 0 || image.height() == 0) return core::Failure("an empty picture");
  auto p = std::make_shared<MathPicture>();
  p->image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Pixels become text units at three to one: a PNG of 30 x 15 pixels with depth 6 gives 10 x 5
  // units and depth 2.
  p->width = float(image.width()) / 3;
  p->height = float(image.height()) / 3;
  p->depth = float(depth) / 3;
  return MathPicturePtr(std::move(p));
}

Typesetter::Typesetter(TypesetterOptions options) : options_(std::move(options)) {
  if (options_.path.empty()) {
    const char* env = std::getenv("PATH");
    options_.path = env ? env : "/usr/bin:/bin";
  }
}

Typesetter::~Typesetter() { stop(); }

void Typesetter::stop() {
  // The thread is moved out under the lock but joined outside it, because the worker needs the
  // same lock to finish its round. A second call finds nothing to join.
  std::jthread worker;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    wake_.notify_all();
    worker.join();
  }
}

Typesetter& Typesetter::Shared() {
  static Typesetter shared;
  // The worker posts to the application object: it stops while that object
  // still stands, not among the static destructors after it went.
  [[maybe_unused]] static const bool stopping = (qAddPostRoutine([] { shared.stop(); }), true);
  return shared;
}

// One decimal is kept, so sizes 14 and 14.04 share an entry. The source comes last, so a "|"
// inside it cannot be mistaken for a separator.
std::string Typesetter::memoryKey(const std::string& source, bool display, float size) {
  char num[32];
  std::snprintf(num, sizeof num, "%.1f", double(size));
  return std::string(display ? "true" : "false") + "|" + num + "|" + source;
}

// Changing the "v2|" prefix changes every file name, so that pictures cached under the old one are
// no longer found.
std::string Typesetter::diskKey(const std::string& source, bool display, float size) {
  const std::string text = "v2|" + memoryKey(source, display, size);
  QByteArray digest = QCryptographicHash::hash(QByteArray(text.data(), qsizetype(text.size())),
                                               QCryptographicHash::Sha256);
  return digest.left(12).toHex().toStdString();
}

// The final 0.5 rounds to the nearest integer: size 14 gives 298.475, and after adding 0.5 the
// cast leaves 298.
int Typesetter::resolution(float size) { return int(3.f * size * 72.27f / 12.f * 1.18f + 0.5f); }

// Numbered environments cannot stand inside $...$, so each becomes its inner form; equation has
// none and simply loses its tags. One match anywhere switches the whole formula to display style.
std::string Typesetter::formulaText(const std::string& source, bool display) {
  std::string src = source;
  const QString q = QString::fromStdString(source);
  if (numberedEnvironment().match(q).hasMatch()) {
    static const std::pair<const char*, const char*> kPairs[] = {
        {"align", "aligned"},    {"alignat", "alignedat"}, {"flalign", "aligned"}, {"eqnarray", "aligned"},
        {"gather", "gathered"}, {"multline", "gathered"}, {"equation", ""}};
    for (auto [name, inner] : kPairs) {
      for (std::string n : {std::string(name) + "*", std::string(name)}) {
        const std::string begin = std::string("\\begin{") + inner + "}";
        const std::string end = std::string("\\end{") + inner + "}";
        src = replaceAll(src, "\\begin{" + n + "}", *inner ? begin : "");
        src = replaceAll(src, "\\end{" + n + "}", *inner ? end : "");
      }
    }
    display = true;
  }
  return display ? "$\\displaystyle " + src + "$" : "$" + src + "$";
}

// The formula is inserted as it stands, with no line break next to it, since TeX would read one as
// a space.
std::string Typesetter::document(const std::string& formula) {
  return "\\documentclass[12pt]{article}\n"
         "\\usepackage{amsmath,amssymb,amsfonts}\n"
         "\\usepackage[active,tightpage]{preview}\n"
         "\\pagestyle{empty}\n"
         "\\begin{document}\n"
         "\\begin{preview}" +
         formula +
         "\\end{preview}\n"
         "\\end{document}\n";
}

std::string Typesetter::cacheFolder() const {
  if (options_.cacheDir) return *options_.cacheDir;
  auto dir = platform::UserCacheDir();
  if (!dir) return {};
  return *dir + "/corvel/math";
}

// Touches no state that the lock guards, so it may run on the worker or on a caller's thread.
core::Result<MathPicturePtr> Typesetter::compose(const std::string& source, bool display, float size,
                                                 std::stop_token stop) const {
  if (unsafeTeXCommand().match(QString::fromStdString(source)).hasMatch()) {
    return core::Failure("a command not allowed in a formula");
  }
  const std::string cache = cacheFolder();
  const std::string key = diskKey(source, display, size);
  if (!cache.empty()) {
    auto png = readFile(cache + "/" + key + ".png");
    auto depthText = readFile(cache + "/" + key + ".depth");
    // Both files are needed. A missing one, a depth that is no number or a PNG that does not
    // decode falls through to a fresh run.
    if (png && depthText) {
      QByteArray trimmed = QByteArray::fromStdString(*depthText).trimmed();
      bool ok = false;
      int depth = trimmed.toInt(&ok);
      if (ok) {
        if (auto p = mathFromPNG(QByteArray::fromStdString(*png), depth)) return p;
      }
    }
  }
  const std::string doc = document(formulaText(source, display));

  std::string pattern = platform::TempDir() + "/corvel-math-XXXXXX";
  // mkdtemp writes the chosen name back into `pattern`, which must therefore be a writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Unexpected(core::Error::Wrap("make a folder for the formula", core::Error(core::ErrnoText(errno))));
  }
  TempFolder folder{pattern};
  if (!writeFile(folder.path + "/f.tex", doc)) {
    return core::Unexpected(core::Error::Wrap("write the formula", core::Error(core::ErrnoText(errno))));
  }

  // Started once ahead of both programs, so dvipng only gets the time that latex left over.
  Deadline deadline(Clock::now() + options_.limit, stop);
  std::vector<std::string> env = platform::Environ();
  // The inherited PATH is dropped so that the programs see the same path that lookPath searches.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
  env.push_back("PATH=" + options_.path);
  env.push_back("openin_any=p");
  env.push_back("openout_any=p");
  env.push_back("shell_escape=f");
  auto run = [&](const std::string& name, std::vector<std::string> args,
                 bool capture) -> core::Result<std::string> {
    const std::string program = lookPath(name, options_.path);
    if (program.empty()) return core::Failure("exec: \"" + name + "\": executable file not found in $PATH");
    args.insert(args.begin(), name);
    platform::Command cmd(program, std::move(args));
    cmd.env = env;
    cmd.dir = folder.path;
    cmd.new_session = true;
    cmd.capture_stdout = capture;
    cmd.cancel = deadline.token();
    cmd.wait_delay = std::chrono::milliseconds(500);
    auto status = cmd.Run();
    if (!status) return core::Unexpected(status.error());
    // Tested before the exit status, because a program killed by the deadline would otherwise
    // report only how it ended. A stop from the caller ends here as well.
    if (deadline.token().stop_requested()) return core::Failure("the time limit passed");
    if (auto err = status->Err(); !err) return core::Unexpected(err.error());
    return cmd.Stdout();
  };

  // Every failure of latex gets this one message, be it a missing program, a time-out or an error
  // in the formula.
  if (!run("latex", {"-no-shell-escape", "-interaction=batchmode", "-halt-on-error", "f.tex"}, false)) {
    return core::Failure("it does not compile");
  }
  char fg[64];
  const float channel = float(colorText.r) / 255.f;
  std::snprintf(fg, sizeof fg, "rgb %.3f %.3f %.3f", double(channel), double(float(colorText.g) / 255.f),
                double(float(colorText.b) / 255.f));
  // The output is captured because --depth makes dvipng print the depth there; without a match the
  // depth stays 0.
  auto out = run("dvipng",
                 {"-T", "tight", "-D", std::to_string(resolution(size)), "-bg", "Transparent", "-fg", fg, "--depth",
                  "-o", "f.png", "f.dvi"},
                 true);
  if (!out) return core::Unexpected(core::Error::Wrap("no picture", out.error()));
  auto png = readFile(folder.path + "/f.png");
  if (!png) return core::Unexpected(core::Error::Wrap("read the picture", core::Error(core::ErrnoText(errno))));
  int depth = 0;
  auto m = depthLine().match(QString::fromStdString(*out));
  if (m.hasMatch()) depth = m.captured(1).toInt();
  // Caching is an extra: if the folder or a file cannot be written, the picture is still returned.
  if (!cache.empty() && platform::MakeFolders(cache, 0700)) {
    writeFile(cache + "/" + key + ".png", *png);
    writeFile(cache + "/" + key + ".depth", std::to_string(depth));
  }
  return mathFromPNG(QByteArray::fromStdString(*png), depth);
}

// Takes the lock itself, so it must not be called with the lock held. The answer is kept, so
// programs installed later go unnoticed by this typesetter.
bool Typesetter::tools() {
  std::lock_guard lock(lock_);
  if (tools_ < 0) {
    tools_ = !lookPath("latex", options_.path).empty() && !lookPath("dvipng", options_.path).empty() ? 1 : 0;
    platform::Devf("app", "formulas: TeX system found {}", tools_ == 1);
  }
  return tools_ == 1;
}

Typesetter::Result Typesetter::typeset(const std::string& source, bool display, float size,
                                       std::function<void()> onReady) {
  if (!tools() || source.size() > 4000) return {};
  std::lock_guard lock(lock_);
  if (stopped_) return {};
  // The stopped_ test above keeps this from starting a new worker after stop().
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  std::string key = memoryKey(source, display, size);
  // A failed formula is stored as a null picture, so it comes back here as not pending and is not
  // tried again.
  if (auto it = pictures_.find(key); it != pictures_.end()) return {it->second, false};
  if (!queued_.contains(key)) {
    // Only waiting jobs count against the room, not the one being made. A refused formula leaves
    // no trace, so a later call can try again.
    if (jobs_.size() >= options_.queueRoom) return {};
    queued_.insert(key);
    jobs_.push_back(Job{std::move(key), source, display, size});
    wake_.notify_one();
  }
  if (onReady) waiters_.push_back(std::move(onReady));
  return {nullptr, true};
}

void Typesetter::whenTypeset(std::function<void()> callback) {
  std::lock_guard lock(lock_);
  waiters_.push_back(std::move(callback));
}

void Typesetter::setAfterFormulas(std::function<void()> after) {
  std::lock_guard lock(lock_);
  after_ = std::move(after);
}

void Typesetter::post(std::function<void()> fn) const {
  if (options_.post) {
    options_.post(std::move(fn));
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object the callback is dropped.
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void Typesetter::work(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(lock_);
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto start = Clock::now();
    auto picture = compose(job.source, job.display, job.size, stop);
    // A stopped run is not recorded, since its failure says nothing about the formula.
    if (stop.stop_requested()) return;
    if (!picture) {
      platform::Devf("app", "formula not typeset ({}): {}", picture.error().Message(), platform::DevText(job.source, 80));
    } else {
      auto took = platform::RoundDuration(Clock::now() - start, std::chrono::milliseconds(1));
      platform::Devf("perf", "formula typeset in {}: {}", core::DurationText(took), platform::DevText(job.source, 60));
    }
    std::vector<std::function<void()>> taken;
    std::function<void()> after;
    {
      std::lock_guard lock(lock_);
      // The result is stored before the waiters are posted, so a callback that calls typeset again
      // finds it. The key stays in queued_ until now, which keeps a formula in the making from
      // being queued twice.
      pictures_[job.key] = picture ? *picture : nullptr;
      queued_.erase(job.key);
      // The swap empties the list, so a callback that registers again waits for the next formula.
      taken.swap(waiters_);
      after = after_;
    }
    // Posting happens outside the lock, because callbacks may call back into the typesetter. With
    // no waiters nothing is posted, and after_ does not run either.
    if (!taken.empty()) {
      post([taken = std::move(taken), after = std::move(after)] {
        for (const auto& fn : taken) fn();
        if (after) after();
      });
    }
  }
}

}  // namespace corvel::ui::kit
