/*
 * Drives the composer through a real window and key events and checks its trays, attachments,
 * drafts and context ring against what reaches a fake model server. Most cases build a Desk, type
 * into the entry, wait for the run to end and then read the requests the server recorded. The
 * chat's lists, the configuration and the platform hooks are sometimes set directly; such a change
 * shows only after the matching render or refresh call. Queue rows, ring, tooltip and layouts are
 * also tested alone, without a desktop.
 */
#include "ui/chat/composer.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "agent/app.h"
#include "agent/endpoints.h"
#include "agent/tool_images.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/context_ring.h"
#include "ui/chat/drafts.h"
#include "ui/chat/queue_tray.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/tooltip.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/main_window.h"
#include "ui/shell/server_fixture_test.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using namespace shelltest;

// Notices the desktop shows, recorded as title and text.
struct Notices {
  // Stands in for a sheet on screen: it reports itself open for its whole life, and dismissing it
  // changes nothing, so a notice stays recorded however the desktop closes it.
  struct Sheet : ModalSheet {
    void dismiss() override {}
    bool isOpen() const override { return true; }
  };
  std::vector<std::pair<std::string, std::string>> all;
  std::vector<std::unique_ptr<Sheet>> sheets;
  std::vector<std::unique_ptr<QWidget>> bodies;
  // The returned function keeps a pointer to this object, so the Notices must stay in place while
  // the desktop can still show a sheet.
  ModalFactory factory() {
    return [this](QWidget*, QWidget* body, float, std::function<void()>) {
      std::string text;
      // Each label overwrites the one before, so the text kept is that of the last label found in
      // the body. The title slot of the pair is left empty.
      for (auto* w : body->findChildren<QLabel*>()) text = w->text().toStdString();
      all.emplace_back("", text);
      // Takes ownership of the body; the sheet handed back below is likewise owned here, and the
      // caller gets a plain pointer.
      bodies.emplace_back(body);
      sheets.push_back(std::make_unique<Sheet>());
      return sheets.back().get();
    };
  }
};

// A desktop with the composer installed, against the fake model server.
struct Desk : shelltest::ServerDesktop {
  explicit Desk(const std::string& statePath = "")
      : ServerDesktop({.statePath = statePath, .realSheets = false, .configure = nullptr}) {
    // Set before anything is typed or attached, so that every notice of a test lands in the list
    // that noticeTexts reads.
    ui->modalFactory = notices.factory();
    InstallComposer(*ui);
    ui->window->show();
    Settle();
  }
  // Dereferences ComposerOf, which is null before InstallComposer, so it is valid only once the
  // constructor has installed the composer.
  Composer& c() { return *ComposerOf(*ui); }
  ChatEntry& entry() { return *c().entry; }
  // Sends key events to the entry itself, so drafts and shortcuts run through the same handlers as
  // for a user. Text is inserted at the cursor; a test that wants to replace it selects all first.
  void type(const QString& text) { QTest::keyClicks(&entry(), text); }
  void enter(Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(&entry(), Qt::Key_Return, mods); }
  // Reads the tray anew at each call, so a test sees the rows as they are after a move or an edit.
  // The cast relies on queueRows holding nothing but QueueRow widgets.
  std::vector<QueueRow*> rows() {
    std::vector<QueueRow*> out;
    for (QWidget* w : c().queueRows->rows()) out.push_back(static_cast<QueueRow*>(w));
    return out;
  }
  // Leaves out hidden rows, so the result can be shorter than rows() and its indexes need not
  // match.
  std::vector<QString> labels() {
    std::vector<QString> out;
    for (auto* r : rows()) {
      if (!r->isHidden()) out.push_back(r->textRow()->text);
    }
    return out;
  }
  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> out;
    for (auto& n : notices.all) out.push_back(n.second);
    return out;
  }

  Notices notices;
};

// Whether a user message of the request says exactly `text`.
bool Sent(const core::Json& request, const std::string& text) {
  // Content comes either as one string or as a list of parts, the form that can carry images, so
  // both are searched. The comparison is exact: a message with a file list added to its text does
  // not match.
  for (const auto& m : request["messages"]) {
    if (m["role"] != "user") continue;
    if (m["content"].is_string() && m["content"] == text) return true;
    if (m["content"].is_array()) {
      for (const auto& part : m["content"]) {
        if (part.contains("text") && part["text"] == text) return true;
      }
    }
  }
  return false;
}

// The text of the request's first user message that starts with `prefix`.
std::string SentStartingWith(const core::Json& request, const std::string& prefix) {
  // Looks at string content only and gives an empty string when nothing matches, so a later search
  // for a substring in the result fails the test instead of passing by accident.
  for (const auto& m : request["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) {
      const std::string text = m["content"];
      if (text.rfind(prefix, 0) == 0) return text;
    }
  }
  return {};
}

// The message as the chat's lists hold it, with no images or files; tests that push it straight
// into a list call renderQueue themselves if they look at the tray.
agent::Message Queued(std::string text) { return agent::Message{.Role = "user", .Content = std::move(text)}; }

// Follows three messages through one run: the first starts it, Enter during the run queues, and
// Ctrl+Enter steers. The delayed head of the first reply holds the run open long enough to type
// the other two.
TEST(Composer, EnterSendsAndCtrlEnterSteersARunningChat) {
  Desk d;
  EXPECT_EQ(d.ui->prompt, &d.entry());
  d.fake.Enqueue(Reply::Stream({chunk::Text("first answer"), chunk::Finish()}).HeadAfter(2s));
  d.fake.Enqueue(Reply::Text("steered answer"));
  d.fake.Enqueue(Reply::Text("queued answer"));
  d.type("start");
  // Before a chat exists the draft is kept under "new:" and the workspace path; each key press has
  // already stored it.
  EXPECT_EQ(d.c().drafts->get("new:" + d.ws.path()), "start");
  d.enter();
  ASSERT_EQ(d.ui->chats.size(), 1u);
  EXPECT_EQ(d.entry().text(), "");
  // The draft of the new-chat screen moved to the chat and was emptied by the send.
  EXPECT_EQ(d.entry().draftKey(), d.ui->chats[0].ID);
  EXPECT_TRUE(d.c().drafts->texts().empty());
  // Once the server has the first request, neither of the messages typed next can be part of it.
  ASSERT_TRUE(WaitFor([&] { return d.fake.RequestCount() >= 1; }));

  d.type("later");
  d.enter();
  d.type("turn left");
  d.enter(Qt::ControlModifier);
  ASSERT_TRUE(d.chat()->run);
  EXPECT_EQ(d.chat()->queue.size(), 1u);
  EXPECT_EQ(d.chat()->steer.size(), 1u);
  EXPECT_FALSE(d.ui->queueTray->isHidden());
  EXPECT_EQ(d.ui->queueTitle->text(), QString::fromUtf8("1 queued \u00b7 1 steering"));
  // The steering message is listed above the queued one although it was typed later.
  EXPECT_EQ(d.labels(), (std::vector<QString>{"turn left", "later"}));

  ASSERT_TRUE(d.idle());
  auto requests = d.fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The steering message joins the request that follows the first answer, while the queued one
  // waits for a request of its own: "turn left" is in the second, "later" in the third.
  EXPECT_TRUE(Sent(requests[1].json, "turn left"));
  EXPECT_FALSE(Sent(requests[1].json, "later"));
  EXPECT_TRUE(Sent(requests[2].json, "later"));
  Settle();
  EXPECT_TRUE(d.ui->queueTray->isHidden());
}

TEST(Composer, QueueTrayReordersEditsAndClears) {
  Desk d;
  d.fake.SetDefaultReply(Reply::Text("ok"));
  d.type("hello");
  d.enter();
  ASSERT_TRUE(d.idle());
  auto chat = d.chat();
  // Filled directly while the chat is idle, so nothing sends these messages and the tray has to be
  // rendered by hand.
  chat->queue = {Queued("one"), Queued("  two\n\n words  "), Queued("three")};
  chat->queue[2].Images.push_back(core::ImagePart{"image/png", "AAAA"});
  d.c().renderQueue();
  EXPECT_EQ(d.ui->queueTitle->text(), QString::fromUtf8("3 queued \u00b7 press Enter to send"));
  // The label folds each run of spaces and line breaks into one space and drops those at the ends;
  // the message keeps its text as written, as the checks further down show.
  EXPECT_EQ(d.labels(), (std::vector<QString>{"one", "two words", "three  [+1 image]"}));
  auto rows = d.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0]->button("Move up"));
  EXPECT_TRUE(rows[0]->button("Move down"));
  EXPECT_TRUE(rows[2]->button("Move up"));
  EXPECT_FALSE(rows[2]->button("Move down"));

  // Move the first one down with its button.
  rows[0]->button("Move down")->onTap();
  EXPECT_EQ(d.labels(), (std::vector<QString>{"two words", "one", "three  [+1 image]"}));

  // Edit the second and save changed text: it returns to place 2, and the
  // prompt gets its draft back.
  d.type("my draft");
  // After the move, "one" is at index 1. Tapping its text takes the message out of the queue,
  // which is why only two remain while it is edited.
  d.rows()[1]->textRow()->onTap();
  EXPECT_FALSE(d.ui->editBar->isHidden());
  EXPECT_EQ(d.entry().text(), "one");
  EXPECT_EQ(chat->queue.size(), 2u);
  d.entry().selectAll();
  d.type("uno");
  d.enter();
  EXPECT_TRUE(d.ui->editBar->isHidden());
  EXPECT_EQ(d.entry().text(), "my draft");
  EXPECT_EQ(chat->queue[1].Content, "uno");

  // Escape puts the message back unchanged.
  d.c().editQueued(false, 0);
  // Changes the text before Escape, so the check shows that the original message is restored and
  // not the entry's content.
  d.entry().selectAll();
  d.type("scrap");
  QTest::keyClick(&d.entry(), Qt::Key_Escape);
  EXPECT_EQ(chat->queue[0].Content, "  two\n\n words  ");

  // Editing a row while another is edited puts the first back and edits
  // the tapped row's message, also below the first in the same list.
  d.c().editQueued(false, 0);
  // The queue is now "uno", "three" with "two" out at place 0. Putting "two" back first moves
  // "three" from index 1 to 2, so the tapped index has to follow it; used unchanged it would open
  // "uno".
  d.c().editQueued(false, 1);  // the row of "three", at 1 while "two" was out
  EXPECT_EQ(d.entry().text(), "three");
  EXPECT_EQ(d.c().attachments.size(), 1u);
  EXPECT_EQ(chat->queue[0].Content, "  two\n\n words  ");
  // Saved empty without images, it is dropped.
  d.entry().selectAll();
  // Deleting the text is not enough, because the message's image was loaded into the attachments
  // and would keep it worth saving. The draft that returns afterwards is the one from before the
  // first of the two edits.
  QTest::keyClick(&d.entry(), Qt::Key_Delete);
  d.c().attachments.clear();
  d.enter();
  EXPECT_EQ(chat->queue.size(), 2u);
  EXPECT_EQ(d.entry().text(), "my draft");

  // Enter with an empty composer starts the first queued message; the
  // next one follows when the turn has finished.
  const std::size_t before = d.fake.Requests().size();
  d.entry().clear();
  d.enter();
  // Waits for both the request count and the end of the run: the count alone is reached while the
  // last answer is still under way.
  ASSERT_TRUE(WaitFor([&] { return d.fake.Requests().size() == before + 2 && !chat->run; }));
  auto requests = d.fake.Requests();
  // Each queued message gets a request of its own, sent with its original spacing; "uno" must be
  // missing from the first one.
  EXPECT_TRUE(Sent(requests[before].json, "  two\n\n words  "));
  EXPECT_FALSE(Sent(requests[before].json, "uno"));
  EXPECT_TRUE(Sent(requests[before + 1].json, "uno"));
  EXPECT_TRUE(chat->queue.empty());

  // "Send now" on an idle chat starts it; Clear empties both lists.
  chat->queue.push_back(Queued("last"));
  // Works on the list itself, so it needs no rendered row.
  d.c().sendQueuedNow(0);
  ASSERT_TRUE(d.idle());
  EXPECT_TRUE(Sent(d.fake.Requests().back().json, "last"));
  chat->steer.push_back(Queued("s"));
  d.c().renderQueue();
  d.c().moveQueued(0, 5);  // out of range: nothing
  for (auto* row : d.ui->queueTray->findChildren<kit::TapRow*>()) {
    if (row->text == "Clear") row->onTap();
  }
  EXPECT_TRUE(chat->queue.empty());
  EXPECT_TRUE(chat->steer.empty());
  EXPECT_TRUE(d.ui->queueTray->isHidden());
}

TEST(Composer, TrayTitlesAndRowsOfARunningChat) {
  // The last argument says whether the chat is running. An idle chat gets the hint about Enter; a
  // running one gets the count of steering messages or, with nothing queued, a plain sentence.
  EXPECT_EQ(QueueTitle(2, 0, false), QString::fromUtf8("2 queued \u00b7 press Enter to send"));
  EXPECT_EQ(QueueTitle(1, 2, true), QString::fromUtf8("1 queued \u00b7 2 steering"));
  EXPECT_EQ(QueueTitle(0, 2, true), "Steering the current task");
  agent::Message imageOnly{.Role = "user", .Content = " \n "};
  // Text of white space alone counts as empty, so the label is the bare image mark, without the
  // count that a message with text gets.
  imageOnly.Images.resize(2);
  EXPECT_EQ(QueueRowLabel(imageOnly), "[image]");

  // Steering rows have no move or send-now buttons; a single queued row
  // has no move buttons.
  QueueRow steer(true, 0, 1, Queued("s"), {}, nullptr);
  EXPECT_EQ(steer.buttons().size(), 2u);
  QueueRow single(false, 0, 1, Queued("q"), {}, nullptr);
  EXPECT_FALSE(single.button("Move up"));
  EXPECT_FALSE(single.button("Move down"));
  EXPECT_TRUE(single.button("Send now, at the next step"));
}

TEST(Composer, RowButtonsStayWhileThePointerCrossesToThem) {
  QueueRow row(false, 0, 2, Queued("q"), {}, nullptr);
  row.resize(400, 28);
  row.show();
  auto* text = row.textRow();
  auto* edit = row.button("Edit in the prompt");
  // Calls the hover handlers directly, in the order a pointer would cause: leaving the text starts
  // a delayed hide, and entering a button before it is due has to cancel it.
  text->onHover(true);
  EXPECT_TRUE(row.revealed());
  EXPECT_EQ(row.background()->fill, kit::WithAlpha(0xFFFFFF, 0x0C));
  text->onHover(false);
  edit->onHover(true);  // within the 80 ms
  // Longer than the 80 ms delay, so a hide that had not been cancelled would show by now.
  QTest::qWait(120);
  EXPECT_TRUE(row.revealed());
  edit->onHover(false);
  // Leaving the button does not hide the row at once either; the same kind of delay runs first,
  // hence the wait below.
  EXPECT_TRUE(row.revealed());
  EXPECT_TRUE(WaitFor([&] { return !row.revealed(); }, 2s));
  EXPECT_EQ(row.background()->fill, kit::kTransparent);
}

// Four bytes per pixel, all 200, alpha included. The factors are widened before they are
// multiplied, so the size is not computed in int.
agent::Pixels Solid(int w, int h) {
  agent::Pixels p;
  p.width = w;
  p.height = h;
  p.rgba.assign(std::size_t(w) * std::size_t(h) * 4, 200);
  return p;
}

TEST(Composer, ImagesAreStoredAsPNGOfAtMost1536) {
  // The longer side is brought down to 1536 and the other follows in proportion: 4000x3000 is
  // scaled by 0.384, giving 1152, and 10x3000 by 0.512, giving 5. A side of exactly 1536 is left
  // alone, and 1537x1 keeps a height of 1 rather than falling to 0.
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {{4000, 3000, 1536, 1152}, {1536, 100, 1536, 100}, {1537, 1, 1536, 1}, {10, 3000, 5, 1536}};
  for (auto c : cases) EXPECT_EQ(AttachmentSize(c.w, c.h), std::make_pair(c.wantW, c.wantH)) << c.w << "x" << c.h;

  // A JPEG becomes a PNG, scaled.
  auto jpeg = agent::encodeJPEG(Solid(1600, 800), 80);
  ASSERT_TRUE(jpeg);
  auto decoded = DecodeAttachmentImage(*jpeg);
  ASSERT_TRUE(decoded);
  auto part = AttachmentImage(*decoded);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->mime, "image/png");
  auto png = agent::base64Decode(part->data);
  ASSERT_TRUE(png);
  auto size = agent::imageSize(*png);
  ASSERT_TRUE(size);
  // 1600x800 is scaled by 0.96, which gives 1536x768.
  EXPECT_EQ(size->width, 1536);
  EXPECT_EQ(size->height, 768);
  // The PNG signature has one non-text byte before these three letters.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  EXPECT_EQ(DecodeAttachmentImage("not an image").error().Message(), "Unsupported image format");
}

TEST(Composer, PastedImagesTravelWithTheNextMessage) {
  Desk d;
  d.fake.SetDefaultReply(Reply::Text("seen"));
  auto png = agent::encodePNG(Solid(40, 20));
  ASSERT_TRUE(png);
  // Replaces the system clipboard for images, so the result does not depend on what the desktop
  // holds. An image takes precedence over text: the entry stays empty.
  d.c().clipboardImage = [&]() -> core::Result<std::string> { return *png; };
  QTest::keyClick(&d.entry(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(d.c().attachments.size(), 1u);
  EXPECT_FALSE(d.ui->attachTray->isHidden());
  EXPECT_EQ(d.entry().text(), "");

  // Data that is no image gives the notice "Paste" and attaches nothing.
  d.c().clipboardImage = []() -> core::Result<std::string> { return std::string("garbage"); };
  QTest::keyClick(&d.entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(d.c().attachments.size(), 1u);
  EXPECT_EQ(d.noticeTexts(), (std::vector<std::string>{"Unsupported image format"}));

  // Without an image the text is pasted.
  d.c().clipboardImage = []() -> core::Result<std::string> { return core::Failure("No image in the clipboard"); };
  // An error from the hook means there is no image, and only then does the key fall through to the
  // text. The garbage above was a successful read, so it ended in a notice instead.
  QApplication::clipboard()->setText("from clipboard");
  QTest::keyClick(&d.entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(d.entry().text(), "from clipboard");

  // An image alone is enough to send.
  d.entry().clear();
  d.enter();
  ASSERT_EQ(d.ui->chats.size(), 1u);
  ASSERT_TRUE(d.idle());
  // Searches the whole request, since the image travels as a data URL inside one of the message's
  // parts.
  EXPECT_NE(d.fake.Requests().back().json.dump().find("data:image/png;base64,"), std::string::npos);
  EXPECT_TRUE(d.c().attachments.empty());
  Settle();
  EXPECT_TRUE(d.ui->attachTray->isHidden());
  // The image is also kept with the user message in the chat's history, not only in the request.
  ASSERT_EQ(d.chat()->History->at(0).Images.size(), 1u);
}

TEST(Composer, FilesAreCopiedInTheBackgroundAndBlockSendingUntilReady) {
  Desk d;
  d.fake.SetDefaultReply(Reply::Text("ok"));
  testkit::TempDir outside;
  const std::string file = outside.path() + "/notes.txt";
  std::ofstream(file) << "remember";
  std::filesystem::create_directory(outside.path() + "/folder");
  const std::string link = outside.path() + "/link.txt";
  std::filesystem::create_symlink(file, link);

  // One regular file between two refused paths: the folder and the symbolic link are turned down,
  // even though the link points to the accepted file. Both refusals arrive in a single notice, one
  // line each.
  d.c().attachFiles({outside.path() + "/folder", file, link});
  // While the copy runs, sending is refused.
  EXPECT_EQ(d.c().attachmentProblem(), "Files are still being copied. Wait before sending.");
  // A refused send leaves this text in the entry, so the later Enter presses need no new typing
  // and the last one sends it.
  d.type("with file");
  d.enter();
  EXPECT_TRUE(d.ui->chats.empty());
  // Waiting also applies the results; the file joins the list here and not when its thread ends.
  ASSERT_TRUE(d.c().waitCopies(10s));
  ASSERT_EQ(d.c().fileAttachments.size(), 1u);
  EXPECT_EQ(d.c().fileAttachments[0].Name, "notes.txt");
  EXPECT_EQ(d.noticeTexts().back(), "folder: Choose a regular file\nlink.txt: Choose a regular file");

  // Another workspace blocks until it is removed or the workspace is back.
  const std::string home = d.ui->cfg.Workspace;
  // Each file remembers the workspace it was attached in, and the send compares that with the
  // current one. Setting it back is enough to lift the refusal.
  d.ui->cfg.Workspace = outside.path();
  d.enter();
  EXPECT_TRUE(d.ui->chats.empty());
  EXPECT_EQ(d.noticeTexts().back(),
            "Attached files belong to another workspace. Remove them or return to that workspace before sending.");
  d.ui->cfg.Workspace = home;

  d.enter();
  ASSERT_EQ(d.ui->chats.size(), 1u);
  ASSERT_TRUE(d.idle());
  // Matched by its beginning, because the list of files is added after the typed text. The paths
  // in it point to the copies below the workspace's tmp folder, not to the original file.
  const std::string sent = SentStartingWith(d.fake.Requests().back().json, "with file");
  EXPECT_NE(sent.find("[Attached files]"), std::string::npos);
  EXPECT_NE(sent.find(home + "/tmp/"), std::string::npos);
  EXPECT_TRUE(d.c().fileAttachments.empty());
}

TEST(Composer, FilesDroppedOnTheWindowAreAttached) {
  Desk d;
  const std::string file = d.ws.path() + "/dropped.txt";
  std::ofstream(file) << "x";
  // The drag and drop events only point to this object, so it has to outlive both.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
  // A drop reaches the widget that accepted the drag's entry.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(d.ui->window, &enter);
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(d.ui->window, &drop);
  // A drop starts the same background copy as attachFiles, so the list is filled only after this
  // wait.
  ASSERT_TRUE(d.c().waitCopies(10s));
  ASSERT_EQ(d.c().fileAttachments.size(), 1u);
  EXPECT_EQ(d.c().fileAttachments[0].Name, "dropped.txt");
  EXPECT_FALSE(d.ui->attachTray->isHidden());
}

TEST(Composer, RemovingAChipKeepsTheOthers) {
  Desk d;
  // Put straight into the list, so no copy runs and the paths need not exist; the tray is then
  // rendered by hand.
  for (const char* name : {"a", "b", "c"}) d.c().fileAttachments.push_back({name, "/x/" + std::string(name), d.ws.path()});
  d.c().renderAttachments();
  Settle();
  // Relies on each chip having exactly one tap row, its remove button, and on the children being
  // listed in the order they were made: index 1 is the button of "b".
  std::vector<kit::TapRow*> removes;
  for (auto* row : d.c().attachItems->findChildren<kit::TapRow*>()) removes.push_back(row);
  ASSERT_EQ(removes.size(), 3u);
  removes[1]->onTap();
  ASSERT_EQ(d.c().fileAttachments.size(), 2u);
  EXPECT_EQ(d.c().fileAttachments[0].Name, "a");
  EXPECT_EQ(d.c().fileAttachments[1].Name, "c");
}

TEST(Composer, TheChooserYieldsOnePathAndCancelCallsNothing) {
  Desk d;
  auto png = agent::encodePNG(Solid(8, 8));
  const std::string image = d.ws.path() + "/pic.png";
  std::ofstream(image, std::ios::binary) << *png;
  std::vector<PickRequest> asked;
  std::vector<std::string> answer = {image};
  // Returns the variable by reference to the test's scope, so clearing it later turns the same
  // dialog into a cancelled one.
  d.c().fileDialog = [&](QWidget*, const PickRequest& r) -> core::Result<std::vector<std::string>> {
    asked.push_back(r);
    return answer;
  };
  d.c().pickImages();
  Settle();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].multiple);
  EXPECT_EQ(asked[0].start, d.ui->cfg.Workspace);
  EXPECT_EQ(asked[0].extensions.size(), 6u);
  EXPECT_EQ(d.c().attachments.size(), 1u);

  // A successful but empty answer is a cancel: the callback is not called, so callers of pick need
  // not handle an empty list.
  answer.clear();
  int called = 0;
  PickRequest files;
  files.title = "Attach files";
  d.c().pick([&](std::vector<std::string>) { ++called; }, files);
  Settle();
  EXPECT_EQ(called, 0);

  // A failing chooser shows a notice titled with the request's title.
  d.c().nativeChooser = [](const std::string&, const PickRequest&) -> core::Result<std::vector<std::string>> {
    return core::Failure("portal broke");
  };
  // The file dialog set above is still there and would report a cancel; the notice shows that the
  // native chooser is asked first when there is one.
  d.c().pick([&](std::vector<std::string>) { ++called; }, files);
  Settle();
  EXPECT_EQ(called, 0);
  EXPECT_EQ(d.noticeTexts().back(), "portal broke");
}

TEST(Composer, ContextRingDescribesUsage) {
  ContextRing ring;
  // The angle is used / window * 360, held at 360: 150000 of 200000 gives 270. The percentage is
  // cut, not rounded, so 199999 of 200000 reads 99% while its token count rounds to 200k. Above
  // the window the percentage stops at 100 but the tokens stay true. A window of 0 means that none
  // is known.
  struct Case {
    long long used, window;
    float angle;
    const char* text;
  } cases[] = {
      {150000, 200000, 270, "75% of the context used\n150k of 200k tokens"},
      {199999, 200000, 359.9982f, "99% of the context used\n200k of 200k tokens"},
      {300000, 200000, 360, "100% of the context used\n300k of 200k tokens"},
      {5, 0, 0, "Context usage\nAvailable once a model is selected"},
  };
  for (auto c : cases) {
    ring.set(c.used, c.window);
    EXPECT_NEAR(ring.fillAngle(), c.angle, 0.01) << c.used;
    EXPECT_EQ(ring.describe().toStdString(), c.text);
  }
  ring.set(0, 1000);
  // The plan's values are fractions of one: 0.25 reads as 25%.
  ring.plan = agent::PlanUsage{0.25, 0.5};
  EXPECT_EQ(ring.describe().toStdString(),
            "0% of the context used\n0 of 1k tokens\nClaude plan: 25% of the 5 h window \u00b7 50% of the week");
  ring.resize(28, 28);
  ring.show();
  // The arc's box is a square of 16 centred in the 28, leaving 6 on each side.
  EXPECT_EQ(ring.arcBox(), QRectF(6, 6, 16, 16));
}

TEST(Composer, AShowingTooltipTakesANewUsageInPlace) {
  QWidget canvas;
  canvas.resize(400, 300);
  canvas.show();
  auto* ring = new ContextRing(&canvas);
  ring->setGeometry(10, 10, 28, 28);
  ring->tips = new kit::TipLayer(&canvas);
  ring->set(1, 1000);
  // Shows the tip at 0%, so the 50% found afterwards can only come from the second set, which has
  // to refresh the open tip without a new hover.
  ring->tips->place(ring, ring->describe());
  ring->set(500, 1000);
  ASSERT_FALSE(ring->tips->lines().empty());
  EXPECT_EQ(ring->tips->lines()[0].text, "50% of the context used");
}

TEST(Composer, ContextRingFollowsTheChatOnScreen) {
  Desk d;
  EXPECT_EQ(d.c().ring->used(), 0);
  EXPECT_EQ(d.c().ring->window(), agent::ModelContextWindow(d.ui->cfg));
  EXPECT_EQ(d.ui->contextRing, d.c().ring);
  d.fake.Enqueue(Reply::Text("answer", 1234));
  d.type("count me");
  d.enter();
  ASSERT_TRUE(d.idle());
  Settle();
  long long most = 0;
  // The ring shows the largest usage in the history, so the test works out the same maximum
  // instead of relying on which message carries it.
  for (auto& m : *d.chat()->History) most = std::max(most, m.Usage);
  EXPECT_GT(most, 0);
  EXPECT_EQ(d.c().ring->used(), most);

  // The plan line shows only for Claude Code.
  d.c().plan = agent::PlanUsage{0.5, 0.1};
  // Neither the plan nor the provider reaches the ring by assignment; each change needs this call.
  // The plan is already set here, so it is the provider that keeps its line out.
  d.c().refreshContextRing();
  EXPECT_EQ(d.c().ring->describe().toStdString().find("Claude plan"), std::string::npos);
  d.ui->cfg.Provider = "claudecode";
  d.c().refreshContextRing();
  EXPECT_NE(d.c().ring->describe().toStdString().find("Claude plan"), std::string::npos);

  // The new-chat screen empties it.
  d.ui->cfg.Provider = "compatible";
  d.ui->startNew();
  EXPECT_EQ(d.c().ring->used(), 0);
}

TEST(Composer, DraftsSurviveSwitchingChatsAndARestart) {
  testkit::TempDir config;
  const std::string state = config.path() + "/corvel/state.json";
  std::string chatID;
  {
    // The inner scope ends the first desktop before the file is read and the second one starts
    // from the same state path.
    Desk d(state);
    d.fake.SetDefaultReply(Reply::Text("ok"));
    d.type("first");
    d.enter();
    ASSERT_TRUE(d.idle());
    chatID = d.ui->chats[0].ID;
    // Kept under the chat's identifier, while the text typed after startNew goes under the
    // workspace's key, so the two do not overwrite each other.
    d.type("for the chat");
    d.ui->startNew();
    EXPECT_EQ(d.entry().text(), "");
    d.type("for a new one");
    // Back to the chat, through the sidebar.
    d.ui->side->reloadChat(chatID);
    EXPECT_EQ(d.entry().text(), "for the chat");
    // Writes the drafts to disk; they lie beside the state file.
    d.ui->persist(true);
  }
  std::ifstream in(config.path() + "/corvel/drafts.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("for the chat"), std::string::npos);
  Desk again(state);
  // The restarted window opens on the new-chat screen of the workspace.
  EXPECT_EQ(again.c().drafts->get(chatID), "for the chat");
  EXPECT_EQ(again.entry().draftKey(), "new:" + again.ui->cfg.Workspace);
  // A removed chat takes its draft with it.
  again.ui->side->removeChat(chatID);
  // A key without a draft reads as an empty string.
  EXPECT_EQ(again.c().drafts->get(chatID), "");
}

TEST(Composer, ControlsStackWhenTheWidthIsShort) {
  auto* a = new Rect(kit::kTransparent);
  auto* b = new Rect(kit::kTransparent);
  a->minimum = QSizeF(100, 20);
  b->minimum = QSizeF(150, 30);
  ComposerControlsLayout row(a, b);
  // With the available width not yet known the two stand side by side: 100 + 150 and a gap of 8
  // make 258, and the taller one gives the height.
  EXPECT_EQ(row.minSize(), QSizeF(258, 30));
  row.available = 200;
  // 258 does not fit into 200, so they are stacked: the wider one gives the width, and 20 + 4 + 30
  // the height.
  EXPECT_EQ(row.minSize(), QSizeF(150, 54));
  // The placing goes by the real size, not by the available width, which is still 200. At 400 they
  // share a row: the first is centred at (30 - 20) / 2 = 5, the second ends at the right edge, 400
  // - 150 = 250.
  row.resize(400, 30);
  row.relayout();
  EXPECT_EQ(a->geometry(), QRect(0, 5, 100, 20));
  EXPECT_EQ(b->geometry(), QRect(250, 0, 150, 30));
  // Stacked, the second keeps to the right edge, 200 - 150 = 50, below the first and the gap, 20 +
  // 4 = 24.
  row.resize(200, 54);
  row.relayout();
  EXPECT_EQ(a->geometry(), QRect(0, 0, 100, 20));
  EXPECT_EQ(b->geometry(), QRect(50, 24, 150, 30));
}

}  // namespace
}  // namespace corvel::ui
