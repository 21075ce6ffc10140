/*
 * Loads SVG icons from the compiled-in resources, tints them and renders them to square images.
 * The sets are built on first use and looked up by position in the name tables. A tint is either
 * written into the SVG or carried along as a theme colour name, and iconImage turns what is left
 * open into a colour when it paints. Tinted icons and images are kept in process-wide caches.
 */
#include "ui/kit/icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <array>
#include <cstdlib>
#include <map>

// Kept outside the namespace because Q_INIT_RESOURCE declares a global function and does not work
// inside one.
static void InitKitResources() { Q_INIT_RESOURCE(kit); }

namespace corvel::ui::kit {

namespace {

// The order matters: icon() uses a name's index here as its index in iconSet().
constexpr std::array<std::string_view, 34> kIconNames = {
    "browser", "back",  "forward", "reload", "chevron", "chevron-left", "sliders", "plug",     "phone",
    "chevron-right", "chevron-up", "check", "minimize", "maximize", "close", "sidebar", "more", "plus",
    "copy", "trash", "rename", "folder", "send", "shield", "bolt", "shield-check", "panel", "terminal",
    "document", "pencil", "arrow-turn", "dot", "compact", "stop"};

constexpr std::array<std::string_view, 4> kToolkitIcons = {"folder", "computer", "contentAdd", "settings"};

// Passes the size along, as a string_view need not end in a null.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

IconPtr Load(const QString& name, const QString& file) {
  QByteArray svg = kitResource(file);
  // kitResource gives an empty array both for a file it can't open and for one with no content, so
  // either ends the program here.
  if (svg.isEmpty()) {
    // The icons are compiled into the program; a missing one is a build fault.
    qFatal("kit: icon resource %s is missing", qPrintable(file));
  }
  return std::make_shared<const Icon>(Icon{name, svg, {}});
}

std::map<QString, IconPtr>& TintedIcons() {
  static std::map<QString, IconPtr> icons;
  return icons;
}

}  // namespace

QByteArray kitResource(const QString& path) {
  // The static runs the registration once, before the first file is opened.
  static const bool init = (InitKitResources(), true);
  (void)init;
  QFile file(":/kit/" + path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

const std::vector<IconPtr>& iconSet() {
  static const std::vector<IconPtr> set = [] {
    std::vector<IconPtr> icons;
    for (auto name : kIconNames) {
      QString file = "corvel-" + Q(name) + ".svg";
      icons.push_back(Load(file, "icons/" + file));
    }
    return icons;
  }();
  return set;
}

IconPtr icon(std::string_view name) {
  for (size_t i = 0; i < kIconNames.size(); ++i) {
    if (kIconNames[i] == name) return iconSet()[i];
  }
  return nullptr;
}

IconPtr toolkitIcon(std::string_view name) {
  static const std::vector<IconPtr> set = [] {
    std::vector<IconPtr> icons;
    // The icon's name leaves out the file's "toolkit-" prefix. tinted() tells the two sets apart
    // by "corvel-" at the start of the name, so no name here may begin with that.
    for (auto n : kToolkitIcons) icons.push_back(Load(Q(n), "icons/toolkit-" + Q(n) + ".svg"));
    return icons;
  }();
  for (size_t i = 0; i < kToolkitIcons.size(); ++i) {
    if (kToolkitIcons[i] == name) return set[i];
  }
  return nullptr;
}

IconPtr tinted(const IconPtr& src, Rgba color) {
  if (!src) return nullptr;
  auto& cache = TintedIcons();
  if (src->name.startsWith("corvel-")) {
    QString key = src->name + QString::fromStdString(color.Hex());
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    QByteArray svg = src->svg;
    // The colour replaces the placeholder for good, so tint the plain icon: a tinted one has no
    // currentColor left to change. The colour in the new name keeps its images apart in
    // iconImage's cache.
    svg.replace("currentColor", QByteArray::fromStdString(color.Hex()));
    auto made = std::make_shared<const Icon>(Icon{key + ".svg", svg, {}});
    cache.emplace(key, made);
    return made;
  }
  QString tint = Theme::Get().TintName(color);
  // The line feed keeps these keys apart from those of own icons, which share the map.
  QString key = src->name + "\n" + tint;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto made = std::make_shared<const Icon>(Icon{src->name, src->svg, tint});
  cache.emplace(key, made);
  return made;
}

QImage iconImage(const IconPtr& icon, int px) {
  if (!icon || px <= 0) return {};
  Rgba color = Theme::Get().Color(icon->themeColor.isEmpty() ? "foreground" : icon->themeColor.toStdString());
  // The resolved colour is part of the key, so a theme change under the same colour name leads to
  // a new picture and not to a stale one.
  QString key = icon->name + "|" + icon->themeColor + "|" + QString::number(px) + "|" +
                QString::number(color.r) + "," + QString::number(color.g) + "," + QString::number(color.b) + "," +
                QString::number(color.a);
  static QHash<QString, QImage> cache;
  if (auto it = cache.find(key); it != cache.end()) return *it;
  QByteArray svg = icon->svg;
  svg.replace("currentColor", QByteArray::fromStdString(color.Hex()));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The colour text put into the SVG carries no alpha, so it is applied as opacity: an alpha of
    // 128 paints at about 0.5.
    if (color.a != 255) painter.setOpacity(color.a / 255.0);
    QSvgRenderer(svg).render(&painter, QRectF(0, 0, px, px));
  }
  cache.insert(key, image);
  return image;
}

const std::vector<std::string_view>& workStates() {
  static const std::vector<std::string_view> states = {"think", "write", "wait",     "call",    "read", "list",
                                                       "edit",  "bash",  "approval", "compact", "done", "stopped"};
  return states;
}

bool isWorkState(std::string_view name) {
  for (auto s : workStates()) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace corvel::ui::kit
