/*
 * Asks the user whether an agent may capture a screen and drive the mouse and keyboard, and turns
 * the answer into a Consent. One function builds the dialog and gives its widgets object names;
 * the other runs it modally and finds the drop-down and the check box again by those names, so a
 * name changed in one place must change in the other.
 */
#include "ui/computeruse/consent_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <memory>

namespace corvel::ui {

QDialog* newConsentDialog(const std::vector<computeruse::Monitor>& monitors, QWidget* parent) {
  auto* dialog = new QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  dialog->setWindowTitle("corvel - Allow Computer Use");
  dialog->setFixedSize(520, 270);

  auto* text = new QLabel(
      "Allow the agent to capture the selected screen and control your mouse and keyboard? You can revoke this "
      "in corvel Settings.",
      dialog);
  text->setObjectName("text");
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(20, 15, 465, 60);

  auto* choice = new QComboBox(dialog);
  choice->setObjectName("choice");
  // Row i is monitor i and the last row, at index monitors.size(), is the whole desktop: two
  // monitors give rows 0, 1 and 2. The caller gets the bare index, so the order is part of the
  // contract.
  for (const auto& m : monitors) {
    choice->addItem(QString::fromStdString(m.name) + " - " + QString::number(m.bounds.width) + " x " +
                    QString::number(m.bounds.height));
  }
  choice->addItem("Whole desktop");
  choice->setCurrentIndex(0);
  choice->setGeometry(20, 80, 460, 30);

  auto* remember = new QCheckBox("Remember this permission", dialog);
  remember->setObjectName("remember");
  remember->setGeometry(20, 120, 450, 25);

  auto* allow = new QPushButton("Allow", dialog);
  allow->setObjectName("allow");
  allow->setGeometry(285, 165, 90, 32);
  allow->setDefault(true);
  allow->setAutoDefault(true);
  auto* deny = new QPushButton("Deny", dialog);
  deny->setObjectName("deny");
  deny->setGeometry(390, 165, 90, 32);
  deny->setAutoDefault(false);
  QObject::connect(allow, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(deny, &QPushButton::clicked, dialog, &QDialog::reject);  // Escape rejects too
  return dialog;
}

computeruse::Consent AskComputerUseConsent(const std::vector<computeruse::Monitor>& monitors) {
  // The application object lives for this call only; argc and argv outlive it.
  int argc = 1;
  char name[] = "corvel-computer-helper";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  // Qt picks its platform while the application object is constructed, so the variable has to be
  // set first. An application that already exists keeps its own platform.
  if (QApplication::instance() == nullptr) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    app = std::make_unique<QApplication>(argc, argv);
  }
  std::unique_ptr<QDialog> dialog(newConsentDialog(monitors));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The size is fixed, so it is known before the dialog shows. An area of 1920 x 1080 at the
    // origin has its centre at (959, 539), which puts the corner at (699, 404).
    QRect area = screen->availableGeometry();
    dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
  }
  dialog->raise();
  dialog->activateWindow();
  computeruse::Consent out;
  out.allowed = dialog->exec() == QDialog::Accepted;
  // After a refusal the choice and the box are not read, and both fields keep their initial
  // values.
  if (out.allowed) {
    out.choice = static_cast<std::size_t>(dialog->findChild<QComboBox*>("choice")->currentIndex());
    out.remember = dialog->findChild<QCheckBox*>("remember")->isChecked();
  }
  // Widgets must be gone before the application object is, so the dialog goes first.
  dialog.reset();
  return out;
}

}  // namespace corvel::ui
