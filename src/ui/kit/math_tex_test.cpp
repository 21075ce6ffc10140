/*
 * Exercises the typesetter from its key and document helpers up to its worker, its cache and the
 * text layout that shows its pictures. One test runs the installed TeX programs; the others that
 * start programs use small shell scripts, which leave files behind as evidence of how they were
 * called or which process they became. Each test builds its own typesetter, so memory, queue and
 * worker are not shared between them. Tests that wait for the worker do so in qWaitFor, which
 * keeps the event loop running so that posted callbacks can arrive.
 */
#include "ui/kit/math_tex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

#include "platform/process.h"
#include "ui/kit/flow_text.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// A folder of fake TeX programs, put first on the PATH a typesetter uses.
struct FakeTeX {
  QTemporaryDir dir;
  void Program(const std::string& name, const std::string& script) {
    const std::string path = dir.path().toStdString() + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  // The system folders follow the fake one because the scripts themselves need touch, cp and
  // sleep.
  std::string Path() const { return dir.path().toStdString() + ":/usr/bin:/bin"; }
  std::string File(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
};

// Sets cacheDir in every case, so no test falls back to the user's own cache folder.
TypesetterOptions Options(std::string path, std::string cache, std::chrono::milliseconds limit = 12s) {
  TypesetterOptions o;
  o.path = std::move(path);
  o.cacheDir = std::move(cache);
  o.limit = limit;
  return o;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  // A killed child of a killed parent may linger as a zombie until reaped.
  const auto p = platform::ReadProcess(pid);
  return !p || !p->Live();
}

TEST(MathTeX, KeysResolutionAndDocument) {
  EXPECT_EQ(Typesetter::memoryKey("x^2", false, 14), "false|14.0|x^2");
  EXPECT_EQ(Typesetter::memoryKey("x^2", true, 16.5f), "true|16.5|x^2");
  const std::string inline14 = Typesetter::diskKey("x", false, 14);
  EXPECT_EQ(inline14.size(), 24u);
  EXPECT_NE(inline14, Typesetter::diskKey("x", true, 14));
  EXPECT_NE(inline14, Typesetter::diskKey("x", false, 22));
  // For size 13 the formula gives about 277.16, for 14 about 298.48 and for 22 about 469.03, each
  // rounded to the nearest integer.
  EXPECT_EQ(Typesetter::resolution(13), 277);
  EXPECT_EQ(Typesetter::resolution(14), 298);
  EXPECT_EQ(Typesetter::resolution(22), 469);
  EXPECT_EQ(Typesetter::formulaText("x", false), "$x$");
  EXPECT_EQ(Typesetter::formulaText("x", true), "$\\displaystyle x$");
  EXPECT_EQ(Typesetter::formulaText("\\begin{align*} a &= b \\end{align*}", false),
            "$\\displaystyle \\begin{aligned} a &= b \\end{aligned}$");
  // Only the tags of equation go; the spaces that stood inside them stay, hence the two before x.
  EXPECT_EQ(Typesetter::formulaText("\\begin{equation} x \\end{equation}", false), "$\\displaystyle  x $");
  EXPECT_EQ(Typesetter::formulaText("\\begin{multline}a\\end{multline}", false),
            "$\\displaystyle \\begin{gathered}a\\end{gathered}$");
  const std::string doc = Typesetter::document("$x$");
  EXPECT_NE(doc.find("\n\\begin{preview}$x$\\end{preview}\n\\end{document}\n"), std::string::npos);
}

TEST(MathTeX, RealTeXMakesAPictureAndCachesIt) {
  QTemporaryDir cache;
  // The subfolder does not exist yet, so compose has to create it, and its mode can be checked
  // below.
  const std::string dir = cache.path().toStdString() + "/math";
  Typesetter tex(Options("/usr/bin:/bin", dir));
  ASSERT_TRUE(tex.tools()) << "latex and dvipng are installed by scripts/install-deps";
  auto p = tex.compose("\\frac{a}{b} + x^2", false, 14);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_GT((*p)->width, 5);
  EXPECT_GT((*p)->height, 5);
  EXPECT_GT((*p)->depth, 0);  // the fraction reaches below the baseline
  // Holds whatever size the installed fonts produce, since the width is the pixel count divided by
  // three.
  EXPECT_FLOAT_EQ((*p)->width, float((*p)->image.width()) / 3);
  const QString key = QString::fromStdString(Typesetter::diskKey("\\frac{a}{b} + x^2", false, 14));
  QFileInfo png(QString::fromStdString(dir) + "/" + key + ".png");
  ASSERT_TRUE(png.exists());
  struct stat st {};
  ASSERT_EQ(::stat(png.filePath().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The disk cache serves the formula without any TeX program.
  Typesetter offline(Options("/nonexistent", dir));
  auto again = offline.compose("\\frac{a}{b} + x^2", false, 14);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->image.size(), (*p)->image.size());

  // A formula that does not compile.
  auto broken = tex.compose("\\frac{a", false, 14);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "it does not compile");

  // Through the worker: the good formula becomes a picture, the broken one
  // stays source in a code box, and is not tried again.
  Span good = textSpan("$x_1$");
  good.math = "x_1";
  Span bad = textSpan("$\\frac{a$");
  bad.math = "\\frac{a";
  FlowText f({good, textSpan(" and "), bad}, 14, colorText);
  f.typesetter = &tex;
  f.flow(400);
  ASSERT_TRUE(f.waiting());
  // The worker makes the two formulas one after the other, so the wait covers both runs.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.waiting(); }, 20000));
  int pictures = 0;
  std::vector<QString> texts;
  for (const auto& o : f.objects()) {
    pictures += std::holds_alternative<FlowPicture>(o);
    if (auto* t = std::get_if<FlowTextRun>(&o)) texts.push_back(t->text);
  }
  EXPECT_EQ(pictures, 1);
  EXPECT_EQ(texts, (std::vector<QString>{" and ", "$\\frac{a$"}));
  // The failure is remembered as a null picture, so the answer is neither pending nor a picture.
  auto again2 = tex.typeset("\\frac{a", false, 14);
  EXPECT_FALSE(again2.pending);
  EXPECT_EQ(again2.picture, nullptr);
}

TEST(MathTeX, RefusedCommandsRunNoProgram) {
  FakeTeX fake;
  // The file "ran" shows whether latex was started at all.
  fake.Program("latex", "touch \"" + fake.File("ran") + "\"\nexit 1\n");
  fake.Program("dvipng", "exit 1\n");
  Typesetter tex(Options(fake.Path(), ""));
  // The third source has its command in the middle, which shows that the check is not tied to the
  // start of the text.
  for (const char* source : {"\\input{/etc/passwd}", "\\def\\x{1}", "a \\write{x}", "\\immediate"}) {
    auto r = tex.compose(source, false, 14);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "a command not allowed in a formula");
  }
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(fake.File("ran"))));
  // \inputx is no refused command; the fake latex then fails it.
  auto r = tex.compose("\\inputx", false, 14);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "it does not compile");
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(fake.File("ran"))));
}

TEST(MathTeX, SafeSettingsAndTheFormulaStaysOffTheCommandLine) {
  FakeTeX fake;
  // The fake latex records its arguments, its environment and its folder.
  fake.Program("latex", "printf '%s\\n' \"$@\" > \"" + fake.File("args") + "\"\nenv > \"" + fake.File("env") +
                            "\"\npwd > \"" + fake.File("pwd") + "\"\nexit 1\n");
  fake.Program("dvipng", "exit 1\n");
  Typesetter tex(Options(fake.Path(), ""));
  // The source is full of shell syntax, which would show up in the recorded arguments if the
  // formula were passed there.
  auto r = tex.compose("x'; rm -rf / #", false, 14);
  ASSERT_FALSE(r.has_value());
  std::ifstream args(fake.File("args"));
  std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  // The exact comparison proves that nothing but the options and the fixed file name reached
  // latex.
  EXPECT_EQ(all, "-no-shell-escape\n-interaction=batchmode\n-halt-on-error\nf.tex\n");
  std::ifstream env(fake.File("env"));
  std::string envText((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  for (const char* want : {"openin_any=p\n", "openout_any=p\n", "shell_escape=f\n"}) {
    EXPECT_NE(envText.find(want), std::string::npos) << want;
  }
  std::ifstream pwd(fake.File("pwd"));
  std::string folder;
  pwd >> folder;
  EXPECT_NE(folder.find("/corvel-math-"), std::string::npos);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder)));  // removed after the run
}

TEST(MathTeX, AHungLatexIsKilledWithItsChildrenAtTheLimit) {
  FakeTeX fake;
  // The script starts sleep as a child of its own and records that child's number, so the test can
  // tell whether the kill reached beyond the shell.
  fake.Program("latex", "sleep 60 &\necho $! > \"" + fake.File("child") + "\"\nwait\n");
  fake.Program("dvipng", "exit 1\n");
  Typesetter tex(Options(fake.Path(), "", 400ms));
  const auto start = std::chrono::steady_clock::now();
  auto r = tex.compose("x", false, 14);
  ASSERT_FALSE(r.has_value());
  // compose reports every latex failure this way, so the passed limit is not named.
  EXPECT_EQ(r.error().Message(), "it does not compile");
  // Far below the 60 seconds of the sleep, so the run must have been cut short, yet with ample
  // room over the limit of 400 ms for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::ifstream child(fake.File("child"));
  pid_t pid = 0;
  child >> pid;
  ASSERT_GT(pid, 0);
  // The child may take a moment to disappear after compose returns, so this polls instead of
  // checking once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ProcessGone(pid); }, 5000)) << "sleep " << pid << " outlived the limit";
}

TEST(MathTeX, TypesetQueuesOnceAndFlowTextShowsThePictureWhenReady) {
  FakeTeX fake;
  // A picture of 30 x 15 pixels: 10 x 5 units, depth 6 pixels = 2 units.
  QImage picture(30, 15, QImage::Format_ARGB32);
  picture.fill(Qt::white);
  ASSERT_TRUE(picture.save(QString::fromStdString(fake.File("pic.png"))));
  // Both scripts run inside the formula's temporary folder, so the relative names land where
  // compose looks for them.
  fake.Program("latex", "touch f.dvi\n");
  // The printed line imitates dvipng's depth report, from which compose reads 6 pixels.
  fake.Program("dvipng", "cp \"" + fake.File("pic.png") + "\" f.png\necho ' depth=6'\n");
  Typesetter tex(Options(fake.Path(), ""));

  Span math = textSpan("$y$");
  math.math = "y";
  FlowText f({math}, 14, colorText);
  f.typesetter = &tex;
  f.flow(300);
  EXPECT_TRUE(f.waiting());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.waiting(); }, 10000));
  ASSERT_EQ(f.objects().size(), 1u);
  const auto* shown = std::get_if<FlowPicture>(&f.objects()[0]);
  ASSERT_NE(shown, nullptr);
  EXPECT_FLOAT_EQ(float(shown->rect.width()), 10);
  EXPECT_FLOAT_EQ(shown->picture->depth, 2);
  ASSERT_EQ(f.selPieces().size(), 1u);
  EXPECT_TRUE(f.selPieces()[0].solid);
  // The picture stands for its source in a selection, dollar signs included, as one solid piece.
  EXPECT_EQ(f.selPieces()[0].runes, U"$y$");
  // Display style is another formula; a narrow line scales the picture down.
  EXPECT_TRUE(tex.typeset("y", true, 14).pending);
  f.flow(45);
  EXPECT_FLOAT_EQ(float(std::get<FlowPicture>(f.objects()[0]).rect.width()), 10);
  FlowText narrow({math}, 14, colorText);
  narrow.typesetter = &tex;
  narrow.hang = 0;
  auto atoms = narrow.atoms();
  auto lines = narrow.lines(atoms, 5);
  // A picture 10 units wide on a line of 5 is scaled by one half, which also takes its height from
  // 5 to 2.5.
  EXPECT_FLOAT_EQ(lines[0].atoms[0].width, 5);
  EXPECT_FLOAT_EQ(lines[0].atoms[0].height, 2.5f);
}

TEST(MathTeX, MissingToolsLongSourcesAndAFullQueueQueueNothing) {
  Typesetter none(Options("/nonexistent", ""));
  EXPECT_FALSE(none.tools());
  auto r = none.typeset("x", false, 14);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.picture, nullptr);

  FakeTeX fake;
  // The sleep keeps the worker occupied with its first formula while the later calls are made.
  fake.Program("latex", "sleep 3\n");
  fake.Program("dvipng", "exit 1\n");
  TypesetterOptions o = Options(fake.Path(), "", 2s);
  o.queueRoom = 1;
  Typesetter busy(o);
  // One byte over the limit of 4000, so it is turned away before it reaches the queue.
  EXPECT_FALSE(busy.typeset(std::string(4001, 'x'), false, 14).pending);
  EXPECT_TRUE(busy.typeset("a", false, 14).pending);
  busy.typeset("b", false, 14);
  // At most one job waits while the worker makes another: the third is dropped.
  EXPECT_FALSE(busy.typeset("c", false, 14).pending);
}

TEST(MathTeX, StopKillsTheRunningProgramAndLaterFormulasQueueNothing) {
  // The desktop's typesetter is stopped this way while the application
  // object still stands, so its worker never posts to one being destroyed.
  FakeTeX fake;
  // exec replaces the shell with sleep under the same process number, so the recorded number is
  // that of the program to be killed.
  fake.Program("latex", "echo $$ > \"" + fake.File("pid") + "\"\nexec sleep 60\n");
  fake.Program("dvipng", "exit 1\n");
  Typesetter tex(Options(fake.Path(), ""));
  EXPECT_TRUE(tex.typeset("x", false, 14).pending);
  pid_t pid = 0;
  // The file may be absent or still empty at first; pid then stays 0 and the wait goes on.
  ASSERT_TRUE(QTest::qWaitFor([&] { std::ifstream(fake.File("pid")) >> pid; return pid > 0; }, 10000));
  tex.stop();
  // No polling is needed here: stop() joins the worker, which returns only after the run of the
  // program has ended.
  EXPECT_TRUE(ProcessGone(pid));
  const auto later = tex.typeset("y", false, 14);
  EXPECT_FALSE(later.pending);
  EXPECT_EQ(later.picture, nullptr);
}

}  // namespace
}  // namespace corvel::ui::kit
