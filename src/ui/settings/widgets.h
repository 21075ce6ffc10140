// Small pieces the settings package builds its screens from: the kit's
// one-line label, a wrapping text, a holder whose one child can be
// replaced, and a box of fixed minimum size.
#pragma once

#include <QString>
#include <functional>

#include "ui/kit/flow_text.h"
#include "ui/kit/label.h"
#include "ui/kit/primitives.h"
#include "ui/shell/layout.h"

namespace corvel::ui {

using kit::Label;

// A selectable wrapping text.
kit::FlowText* WrapText(const QString& text, float size, kit::Rgba ink, const QString& tail = {});

// One replaceable child that fills it; its minimum size is the child's.
class Holder : public Container {
  Q_OBJECT
 public:
  explicit Holder(QWidget* child = nullptr, QWidget* parent = nullptr);
  // Deletes the old child and takes the new one (may be null).
  void set(QWidget* child);
  QWidget* child() const { return child_; }
  QSizeF minSize() const override;
  // A 1-unit line of this colour along the left edge, drawn over the child.
  std::optional<kit::Rgba> leftRule;

 protected:
  void layoutChildren(QSizeF size) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* child_ = nullptr;
};

// The actions of the settings' bottom bar, right-aligned and `spacing`
// apart, each at its minimum width; a `Fixed` one (an editor's status line)
// gives way, down to nothing, where the bar is too narrow for all of them,
// so the buttons always keep their whole width.
class ActionRow : public Container {
  Q_OBJECT
 public:
  ActionRow(const std::vector<QWidget*>& items, float spacing, QWidget* parent = nullptr);
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  std::vector<QWidget*> items_;
  float spacing_;
};

// A child that fills it, with a minimum size of its own; a child that
// grows taller once shown (a text that wraps at the width) is given its
// height.
class Fixed : public Container {
  Q_OBJECT
 public:
  Fixed(QWidget* child, QSizeF minimum, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QWidget* child() const { return child_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget* child_;
  QSizeF minimum_;
};

// Holds several children and shows one of them, filling it; the others stay
// hidden until shown again or dropped.
class Deck : public Container {
  Q_OBJECT
 public:
  explicit Deck(QWidget* parent = nullptr);
  // Takes the child when it is new, shows it and hides the rest (null: none).
  void show(QWidget* child);
  // Forgets the child and deletes it once control is back in the event loop.
  void drop(QWidget* child);
  QWidget* shown() const { return shown_; }
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  std::vector<QWidget*> items_;
  QWidget* shown_ = nullptr;
};

// Children placed by a function of the container's size.
class Placed : public Container {
  Q_OBJECT
 public:
  using Place = std::function<void(QSizeF size, const std::vector<QWidget*>& children)>;
  Placed(std::vector<QWidget*> children, QSizeF minimum, Place place, QWidget* parent = nullptr);
  QSizeF minSize() const override { return minimum_; }
  const std::vector<QWidget*>& children() const { return children_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  std::vector<QWidget*> children_;
  QSizeF minimum_;
  Place place_;
};

}  // namespace corvel::ui
