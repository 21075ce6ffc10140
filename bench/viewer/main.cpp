// The floor of the desktop start-up benchmark: a minimal Qt 6 viewer of a
// saved state file. It reads every chat's item texts into memory, shows a
// window of the desktop's size with the chat titles on the left, and shows
// a chat's texts as plain text when its title is clicked.
//
// With -composer, a focused text field below the transcript takes typing
// (its caret blinks, as the desktop's composer's does).
//
//   corvel-bench-viewer STATE.json [-composer]
#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <vector>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 1;
  const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();

  struct Chat {
    QString title, text;
  };
  std::vector<Chat> chats;
  for (const QJsonValue& c : state.value("chats").toArray()) {
    Chat chat{c["title"].toString(), {}};
    for (const QJsonValue& item : c["items"].toArray()) {
      chat.text += item["text"].toString();
      chat.text += "\n\n";
    }
    chats.push_back(std::move(chat));
  }

  QWidget window;
  window.resize(1180, 760);
  auto* layout = new QHBoxLayout(&window);
  auto* titles = new QListWidget;
  titles->setFixedWidth(260);
  auto* transcript = new QPlainTextEdit;
  transcript->setReadOnly(true);
  layout->addWidget(titles);
  auto* column = new QVBoxLayout;
  column->addWidget(transcript);
  layout->addLayout(column);
  if (argc > 2 && QString::fromLocal8Bit(argv[2]) == "-composer") {
    auto* composer = new QPlainTextEdit;
    composer->setFixedHeight(80);
    column->addWidget(composer);
    composer->setFocus();
  }
  for (const Chat& chat : chats) titles->addItem(chat.title);
  QObject::connect(titles, &QListWidget::currentRowChanged, [&](int row) {
    if (row >= 0 && std::size_t(row) < chats.size()) transcript->setPlainText(chats[std::size_t(row)].text);
  });
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window.move(screen->availableGeometry().center() - QPoint(1180 / 2, 760 / 2));
  }
  window.show();
  return app.exec();
}
