/*
 * Works out the opening rectangle from a saved one and the screens' free areas, and keeps the
 * saved one in an INI file. opening_placement tries fit_saved_rect first and falls back to
 * default_window_rect, which also drops the maximized flag. placement_of yields the form that
 * save_placement writes and load_placement reads, so those two must agree on the group and keys.
 */
#include "window_placement.hpp"

#include <QSettings>
#include <QWidget>

#include <algorithm>

namespace quorvane::shell {

namespace {

// A first window takes about this share of the free area.
constexpr double kWidthShare = 0.8;
constexpr double kHeightShare = 0.85;
// Beyond these a first window only grows emptier.
constexpr int kMaxDefaultWidth = 1440;
constexpr int kMaxDefaultHeight = 960;
// How much of the saved top edge a screen must show for the window to be found again.
constexpr int kVisibleEdgeWidth = 100;
constexpr int kVisibleEdgeHeight = 30;

// The cap to the free length comes last because `least` may exceed it: 600 free at 0.85 wants 510,
// is raised to 700, then cut to 600.
int preferred(int free_length, double share, int least, int most) {
  const int wanted = std::clamp(static_cast<int>(free_length * share), least, most);
  return std::min(wanted, free_length);
}

}  // namespace

QRect default_window_rect(const QRect& available) {
  const int width = preferred(available.width(), kWidthShare, kPreferredMinWidth, kMaxDefaultWidth);
  const int height = preferred(available.height(), kHeightShare, kPreferredMinHeight, kMaxDefaultHeight);
  QRect rect(0, 0, width, height);
  rect.moveCenter(available.center());
  return rect;
}

// The first area in list order that shows enough of the edge wins, not the one that shows most.
std::optional<QRect> fit_saved_rect(const QRect& saved, const QList<QRect>& available_areas) {
  if (saved.width() <= 0 || saved.height() <= 0) return std::nullopt;
  const QRect top_edge(saved.left(), saved.top(), saved.width(), kVisibleEdgeHeight);
  for (const QRect& area : available_areas) {
    const QRect shown = top_edge.intersected(area);
    // A window narrower than 100 need only show its whole width. The full 30 rows are required, so
    // a top edge one pixel above the area is refused.
    if (shown.width() < std::min(kVisibleEdgeWidth, saved.width()) || shown.height() < kVisibleEdgeHeight) continue;
    // Shrinking comes before moving: otherwise the clamps below could get an upper bound under
    // their lower one.
    QRect fitted(saved.topLeft(), saved.size().boundedTo(area.size()));
    // QRect::right() is left + width - 1, hence the + 1: in a 1920-wide area a 1024-wide window at
    // 1500 moves to 1919 - 1024 + 1 = 896.
    fitted.moveLeft(std::clamp(fitted.left(), area.left(), area.right() - fitted.width() + 1));
    fitted.moveTop(std::clamp(fitted.top(), area.top(), area.bottom() - fitted.height() + 1));
    return fitted;
  }
  return std::nullopt;
}

WindowPlacement opening_placement(const std::optional<WindowPlacement>& saved, const QList<QRect>& available_areas,
                                  const QRect& primary_available) {
  if (saved) {
    if (auto rect = fit_saved_rect(saved->rect, available_areas)) return {*rect, saved->maximized};
  }
  return {default_window_rect(primary_available), false};
}

std::optional<WindowPlacement> load_placement(const QString& file) {
  QSettings settings(file, QSettings::IniFormat);
  settings.beginGroup("main");
  bool ok[4] = {false, false, false, false};
  const QRect rect(settings.value("x").toInt(&ok[0]), settings.value("y").toInt(&ok[1]),
                   settings.value("width").toInt(&ok[2]), settings.value("height").toInt(&ok[3]));
  // A missing or non-numeric value fails its toInt, and one bad number discards the whole
  // placement. Sizes of zero or less pass here and are refused by fit_saved_rect.
  if (!(ok[0] && ok[1] && ok[2] && ok[3])) return std::nullopt;
  return WindowPlacement{rect, settings.value("maximized").toBool()};
}

void save_placement(const QString& file, const WindowPlacement& placement) {
  QSettings settings(file, QSettings::IniFormat);
  settings.beginGroup("main");
  settings.setValue("x", placement.rect.x());
  settings.setValue("y", placement.rect.y());
  settings.setValue("width", placement.rect.width());
  settings.setValue("height", placement.rect.height());
  settings.setValue("maximized", placement.maximized);
  settings.endGroup();
  settings.sync();
}

WindowPlacement placement_of(const QWidget& window) {
  // Full screen itself is not kept: such a window is stored by its normal area.
  if (window.isMaximized() || window.isFullScreen()) return {window.normalGeometry(), window.isMaximized()};
  return {window.geometry(), false};
}

}  // namespace quorvane::shell
