#include "ui/kit/system_open.h"

#include <QProcess>

#include <memory>

#include "platform/process.h"

namespace corvel::ui::kit {

void openWithSystem(const QString& target, std::function<void(const QString& problem)> failed) {
  // The opener may run as long as the program it starts: it lives on its
  // own and deletes itself when it ends.
  auto* opener = new QProcess;
  opener->setProgram("xdg-open");
  opener->setArguments({target});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  // Nothing of this program's reaches it (QProcess hands every descriptor
  // that is not close-on-exec on).
  opener->setChildProcessModifier([] { platform::MarkDescriptorsCloseOnExec(); });
  // The last of what it says on its error output, for the report.
  auto said = std::make_shared<QByteArray>();
  QObject::connect(opener, &QProcess::readyReadStandardError, opener, [opener, said] {
    said->append(opener->readAllStandardError());
    if (said->size() > 4096) said->remove(0, said->size() - 4096);
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    if (failed) failed("the system's opener (xdg-open) could not be started: " + opener->errorString());
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::finished, opener, [opener, failed, said](int code, QProcess::ExitStatus how) {
    opener->deleteLater();
    if (how == QProcess::NormalExit && code == 0) return;
    said->append(opener->readAllStandardError());
    QString why = QString::fromUtf8(*said).trimmed();
    why = why.mid(why.lastIndexOf('\n') + 1);
    if (why.isEmpty()) {
      why = how == QProcess::NormalExit ? QString("the system's opener (xdg-open) ended with code %1").arg(code)
                                        : QString("the system's opener (xdg-open) stopped");
    }
    if (failed) failed(why);
  });
  opener->start();
}

}  // namespace corvel::ui::kit
