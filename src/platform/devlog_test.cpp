/*
 * Runs the developer log and its helpers against real files and checks the exact text that comes
 * out. The current log is one pointer for the whole process, so tests that expect lines swap in a
 * CapturedLog, make the calls and read its file back, and the earlier log returns at the end of
 * the scope. Opening, rotation and start lines are tried in temporary folders. Elapsed times and
 * stalls are made by passing in past or invented times, so no test has to sleep.
 */
#include "platform/devlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kit/temp_dir.h"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

// Installs a log that writes only to a file for the test's duration.
class CapturedLog {
 public:
  CapturedLog() {
    path_ = dir_.path() + "/lines";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The file takes the place of standard error, with no log file beside it (-1), so each line
    // lands in it once.
    log_ = std::make_unique<DevLog>(fd_, -1, "");
    previous_ = detail::SetDevLogForTest(log_.get());
  }
  ~CapturedLog() {
    // The earlier log goes back before log_ is destroyed, so the current pointer is not left on a
    // dead log. DevLog does not own the descriptor, hence the close here.
    detail::SetDevLogForTest(previous_);
    ::close(fd_);
  }
  std::string Text() const { return testkit::ReadFile(path_); }

 private:
  testkit::TempDir dir_;
  std::string path_;
  int fd_;
  std::unique_ptr<DevLog> log_;
  DevLog* previous_;
};

TEST(DevLog, LineFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 3723 s and 42 ms, so 3723042. The line shows local time, which is why the zone is fixed to UTC
  // first.
  const int64_t at = ((1 * 60 + 2) * 60 + 3) * 1000 + 42;  // 01:02:03.042 UTC
  struct Case {
    const char* category;
    const char* line;
  };
  // Padding to 6 plus one blank leaves five blanks after "ui" and two after "perf"; longer
  // categories are not cut and get one blank.
  for (const Case& c : {Case{"ui", "01:02:03.042 ui     hello\n"}, Case{"perf", "01:02:03.042 perf   hello\n"},
                        Case{"context", "01:02:03.042 context hello\n"},
                        Case{"approval", "01:02:03.042 approval hello\n"}}) {
    EXPECT_EQ(FormatDevLine(at, c.category, "hello"), c.line);
  }
}

TEST(DevLog, DevfWritesOnlyWhileOn) {
  DevLog* previous = detail::SetDevLogForTest(nullptr);
  EXPECT_FALSE(DevLogOn());
  Devf("app", "dropped {}", 1);
  // The start lies 1 s back against a zero threshold, so only the missing log keeps this line from
  // being written.
  DevSlow("dropped", 0ns, std::chrono::steady_clock::now() - 1s);
  {
    CapturedLog log;
    EXPECT_TRUE(DevLogOn());
    Devf("tool", "n={} q={} d={}", 5, core::Quote("a\"b"), core::DurationText(1500ms));
    EXPECT_THAT(log.Text(), MatchesRegex(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} tool   n=5 q="a\\"b" d=1\.5s
$)"));
  }
  detail::SetDevLogForTest(previous);
}

TEST(DevLog, DevSlowReportsOnlyPastTheThreshold) {
  CapturedLog log;
  // At least 50 ms have passed for both calls: under the 1 h threshold, over the 10 ms one.
  auto start = std::chrono::steady_clock::now() - 50ms;
  DevSlow("quick", 1h, start);
  DevSlow("layout", 10ms, start);
  std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr("quick")));
  EXPECT_THAT(text, MatchesRegex(R"(^[^ ]+ perf   slow: layout took [0-9]+(\.[0-9])?ms
$)"));
}

TEST(DevLog, RoundDuration) {
  // 12.35 units of 100us go down to 12, while 12.5 units in the next case go up to 13.
  EXPECT_EQ(RoundDuration(1234567ns, 100us), 1200000ns);
  EXPECT_EQ(RoundDuration(1250000ns, 100us), 1300000ns);  // halves away from zero
  EXPECT_EQ(RoundDuration(-1250000ns, 100us), -1300000ns);
  EXPECT_EQ(RoundDuration(1600400000ns, 1ms), 1600ms);
}

TEST(DevLog, OpenRotatesOnEachStart) {
  testkit::TempDir cache;
  int devnull = ::open("/dev/null", O_WRONLY);
  // Neither "deep" nor "cache" is created here, so Open has to make the missing parents too.
  std::string dir = cache.path() + "/deep/cache";
  {
    auto first = DevLog::Open(dir, devnull);
    EXPECT_EQ(first->Path(), dir + "/corvel/dev.log");
    first->Write("app", "first run");
  }
  {
    auto second = DevLog::Open(dir, devnull);
    second->Write("app", "second run");
  }
  auto third = DevLog::Open(dir, devnull);
  // Empty because Open itself writes no line; the second run's text has moved to dev.log.1,
  // replacing the first run's.
  EXPECT_EQ(testkit::ReadFile(dir + "/corvel/dev.log"), "");
  EXPECT_THAT(testkit::ReadFile(dir + "/corvel/dev.log.1"), HasSubstr("second run"));
  EXPECT_THAT(testkit::ReadFile(dir + "/corvel/dev.log.1"), Not(HasSubstr("first run")));
  std::string listing;
  for (const char* name : {"dev.log", "dev.log.1", "dev.log.1.1", "dev.log.2"}) {
    if (::access((dir + "/corvel/" + name).c_str(), F_OK) == 0) listing += std::string(name) + " ";
  }
  EXPECT_EQ(listing, "dev.log dev.log.1 ");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/corvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/corvel/dev.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(devnull);
}

TEST(DevLog, OpenFailuresLeaveStandardErrorOnly) {
  testkit::TempDir cache;
  std::string blocker = cache.path() + "/file";
  std::ofstream(blocker) << "x";
  std::string errPath = cache.path() + "/err";
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  // An empty folder name means no cache; the blocker is a regular file, so no folder can be
  // created below it.
  for (const std::string& dir : {std::string(), blocker}) {
    auto log = DevLog::Open(dir, errFd);
    EXPECT_EQ(log->Path(), "");
    log->Write("app", "to stderr");
  }
  ::close(errFd);
  // Both logs wrote through the same descriptor, so two lines also show that destroying the first
  // log left it open.
  std::string text = testkit::ReadFile(errPath);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(DevLog, StartDevLogWritesTheStartLines) {
  testkit::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  ::setenv("DISPLAY", ":0", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  DevLog* previous = detail::SetDevLogForTest(nullptr);
  StartDevLog();
  ASSERT_TRUE(DevLogOn());
  std::string path = cache.path() + "/corvel/dev.log";
  EXPECT_EQ(CurrentDevLog()->Path(), path);
  std::string text = testkit::ReadFile(path);
  EXPECT_THAT(text, MatchesRegex(R"(^[^ ]+ app    corvel [0-9a-z]+( \+ uncommitted changes)?, gcc [^,]+, pid [0-9]+, /[^ ]+
[^ ]+ app    session wayland, display "wayland-1:0", log file )" + path + "\n$"));
  // The swap runs before the delete, so the log made by StartDevLog is no longer current when it
  // is freed.
  delete detail::SetDevLogForTest(previous);
}

TEST(DevText, Cases) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The limit counts characters after collapsing: "a b c" has 5, so 5 leaves it whole and 3 cuts
  // it. "héll" is 4 characters but 5 bytes.
  const std::vector<Case> cases = {
      {"a\n\nb  \tc", 100, "a b c"},
      {"a\n\nb  \tc", 3, "a b…"},
      {"a\n\nb  \tc", 5, "a b c"},
      {"  lead and trail \r\n", 50, "lead and trail"},
      {"héllo wörld", 4, "héll…"},
      {"no\u00a0break\u3000space", 50, "no break space"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DevText(c.text, c.n), c.want) << c.text << " / " << c.n;
}

TEST(ThreadStacks, ListsEveryThreadWithItsFrames) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<pid_t> tid{0};
  std::thread parked([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(mu);
    // The predicate covers a release that comes before this thread waits: it then sees true and
    // does not block.
    cv.wait(lock, [&] { return release; });
  });
  while (tid == 0) std::this_thread::yield();
  std::string dump = ThreadStacks();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  parked.join();

  std::string header = "thread " + std::to_string(tid.load()) + " ";
  auto at = dump.find(header);
  ASSERT_NE(at, std::string::npos) << dump;
  // Sections end at a blank line. For the last one find may give npos, and substr then runs to the
  // end of the dump.
  std::string section = dump.substr(at, dump.find("\n\n", at) - at);
  EXPECT_THAT(section, Not(HasSubstr("(no backtrace)"))) << section;
  EXPECT_THAT(section, HasSubstr("\n  ")) << section;
  // On Linux the main thread's id equals the process id, so this looks for the main thread's
  // section.
  EXPECT_THAT(dump, HasSubstr("thread " + std::to_string(::getpid()) + " "));
}

TEST(InterfaceWatch, ReportsOneStallAndItsEnd) {
  CapturedLog log;
  InterfaceWatch watch;
  const int64_t turn = 1'000'000'000'000;
  const int64_t ms = 1'000'000;

  // Taken literally, a turn of 0 would be a stall of 1000 s; it has to count as no frame yet. The
  // next check sits at exactly 1500 ms, which is not over the threshold.
  watch.Check(0, turn);  // no frame yet
  watch.Check(turn, turn + 1500 * ms);
  EXPECT_EQ(log.Text(), "");

  watch.Check(turn, turn + 1600 * ms);
  watch.Check(turn, turn + 1850 * ms);
  watch.Check(turn, turn + 9000 * ms);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(" perf   the interface thread has not turned for 1.6s; threads:\nthread "));
  // First and last occurrence coincide, so the checks at 1850 and 9000 ms added no second report.
  EXPECT_EQ(text.find("has not turned"), text.rfind("has not turned"));

  // The turn is now only 100 ms old, which ends the stall; the healthy check after it must stay
  // silent.
  watch.Check(turn + 9000 * ms, turn + 9100 * ms);
  watch.Check(turn + 9100 * ms, turn + 9200 * ms);
  text = log.Text();
  EXPECT_THAT(text, HasSubstr(" perf   the interface thread turns again\n"));
  EXPECT_EQ(text.find("turns again"), text.rfind("turns again"));
  EXPECT_EQ(text.substr(text.size() - 1), "\n");
}

}  // namespace
}  // namespace corvel::platform
