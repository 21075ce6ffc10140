// Input that widget tests give a window.
#pragma once

#include <QPoint>
#include <QTest>
#include <QWidget>

namespace corvel::uitest {

// A left click where the window's hit test puts it.
inline void ClickAt(QWidget& root, QPoint at) {
  QWidget* w = root.childAt(at);
  if (!w) w = &root;
  QTest::mouseClick(w, Qt::LeftButton, {}, w->mapFrom(&root, at));
}

}  // namespace corvel::uitest
