// The icon set, the work states, icon tints and the rendered-icon cache.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/kit/theme.h"

namespace corvel::ui::kit {

// A vector icon. Own icons are named "corvel-<name>.svg" and draw in
// `currentColor`; the toolkit's themed icons draw in the theme colour named
// by `themeColor` ("foreground" when empty).
struct Icon {
  QString name;
  QByteArray svg;
  QString themeColor;
};
using IconPtr = std::shared_ptr<const Icon>;

// The 33 own icons, in the order they are made.
const std::vector<IconPtr>& iconSet();
// An own icon by its short name ("check"); null for an unknown name.
IconPtr icon(std::string_view name);
// One of the toolkit's themed icons: "folder", "computer", "contentAdd",
// "settings"; null for an unknown name.
IconPtr toolkitIcon(std::string_view name);

// The same icon drawn in `color`. Own icons get their SVG rewritten (alpha
// ignored) and cached by name and colour; other icons are wrapped with a
// generated theme colour name that the theme answers with the full colour.
IconPtr tinted(const IconPtr& icon, Rgba color);

// The icon as a square picture of `px` device pixels, cached by icon,
// colour and size.
QImage iconImage(const IconPtr& icon, int px);

// The 12 work states of the work mark.
bool isWorkState(std::string_view name);
const std::vector<std::string_view>& workStates();

// Reads a file of the kit's compiled-in resources ("art/corvel-ring.png").
QByteArray kitResource(const QString& path);

}  // namespace corvel::ui::kit
