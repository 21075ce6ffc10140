/*
 * Checks the consent dialog as built, then drives it by keyboard. The widgets are found by object
 * name, the same way the code that reads the answer finds them. The tests call newConsentDialog
 * directly and run exec() themselves. Qt widgets need a QApplication to exist before these tests
 * start.
 */
#include "ui/computeruse/consent_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include <gtest/gtest.h>

namespace corvel::ui {
namespace {

// Two sizes that differ, so that a swapped row or a swapped width and height shows up in the item
// texts.
const std::vector<computeruse::Monitor> kMonitors = {{"DP-1", {0, 0, 1920, 1080}}, {"HDMI-1", {1920, 0, 1280, 1024}}};

TEST(ConsentDialog, LayoutAndTexts) {
  std::unique_ptr<QDialog> d(newConsentDialog(kMonitors));
  EXPECT_EQ(d->windowTitle(), "corvel - Allow Computer Use");
  EXPECT_EQ(d->size(), QSize(520, 270));
  // Equal minimum and maximum sizes are how Qt expresses a fixed size.
  EXPECT_EQ(d->minimumSize(), d->maximumSize());
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(d->windowFlags() & Qt::WindowMaximizeButtonHint);

  auto* text = d->findChild<QLabel*>("text");
  EXPECT_EQ(text->text(),
            "Allow the agent to capture the selected screen and control your mouse and keyboard? You can revoke "
            "this in corvel Settings.");
  EXPECT_EQ(text->geometry(), QRect(20, 15, 465, 60));
  auto* choice = d->findChild<QComboBox*>("choice");
  EXPECT_EQ(choice->geometry(), QRect(20, 80, 460, 30));
  // An assertion, because the item texts below need all three rows: two monitors and the whole
  // desktop.
  ASSERT_EQ(choice->count(), 3);
  EXPECT_EQ(choice->itemText(0), "DP-1 - 1920 x 1080");
  EXPECT_EQ(choice->itemText(1), "HDMI-1 - 1280 x 1024");
  EXPECT_EQ(choice->itemText(2), "Whole desktop");
  EXPECT_EQ(choice->currentIndex(), 0);
  auto* remember = d->findChild<QCheckBox*>("remember");
  EXPECT_EQ(remember->text(), "Remember this permission");
  EXPECT_FALSE(remember->isChecked());
  EXPECT_EQ(remember->geometry(), QRect(20, 120, 450, 25));
  auto* allow = d->findChild<QPushButton*>("allow");
  auto* deny = d->findChild<QPushButton*>("deny");
  EXPECT_EQ(allow->text(), "Allow");
  EXPECT_TRUE(allow->isDefault());
  EXPECT_EQ(allow->geometry(), QRect(285, 165, 90, 32));
  EXPECT_EQ(deny->text(), "Deny");
  EXPECT_EQ(deny->geometry(), QRect(390, 165, 90, 32));
}

TEST(ConsentDialog, EnterAllowsAndEscapeDenies) {
  std::unique_ptr<QDialog> d(newConsentDialog(kMonitors));
  // exec() blocks until the dialog closes, so the key press is queued beforehand; the zero timer
  // fires once the dialog's own event loop runs.
  QTimer::singleShot(0, d.get(), [&] {
    d->findChild<QComboBox*>("choice")->setCurrentIndex(2);
    QTest::keyClick(d.get(), Qt::Key_Return);
  });
  EXPECT_EQ(d->exec(), QDialog::Accepted);

  // A second dialog, so the result of the first cannot carry over.
  std::unique_ptr<QDialog> d2(newConsentDialog(kMonitors));
  QTimer::singleShot(0, d2.get(), [&] { QTest::keyClick(d2.get(), Qt::Key_Escape); });
  EXPECT_EQ(d2->exec(), QDialog::Rejected);
}

}  // namespace
}  // namespace corvel::ui
