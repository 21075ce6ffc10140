// Widgets of the main window that the shell makes itself: the root's
// sliding pane. The root record's window operations (header, transcript,
// activity row) are defined beside it; the window's content is built in
// window_content.cpp.
#pragma once

#include <QString>
#include <string>

#include "ui/kit/primitives.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/layout.h"

namespace corvel::ui {

// The last name of a workspace path (the path itself when it has none).
QString WorkspaceName(const std::string& path);

// The root: sidebar (280 wide) slid in by `shown`, content beside it and
// the shade over the content's left edge.
class PaneLayout : public Container {
  Q_OBJECT
 public:
  static constexpr float kSidebarWidth = 280;
  PaneLayout(QWidget* sidebar, QWidget* content, QWidget* shade, float shown, float shade_width,
             QWidget* parent = nullptr);
  float shown;
  float shade;
  QSizeF minSize() const override;
  QWidget* shadeWidget() const { return shade_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget *sidebar_, *content_, *shade_;
};

}  // namespace corvel::ui
