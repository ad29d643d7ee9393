// Where the window opens: where it was when it last closed, if that still lies on a screen,
// else a size made for the screen it opens on; and where that is kept (window.ini in the
// data directory).
#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace quorvane::shell {

inline constexpr int kPreferredMinWidth = 1024;
inline constexpr int kPreferredMinHeight = 700;

struct WindowPlacement {
  QRect rect;  // the web view's area, in screen coordinates
  bool maximized = false;
};

// A first window on a screen whose free area is `available`: most of it, at least
// 1024 × 700 where that fits and never more than fits, centred.
QRect default_window_rect(const QRect& available);

// The saved area if some screen still shows its top edge (where the title bar is): moved
// and shrunk as needed to lie within that screen's free area. None when no screen shows it.
std::optional<QRect> fit_saved_rect(const QRect& saved, const QList<QRect>& available_areas);

// Where the window should open: the saved placement fitted to the screens, else the default
// on the primary screen.
WindowPlacement opening_placement(const std::optional<WindowPlacement>& saved, const QList<QRect>& available_areas,
                                  const QRect& primary_available);

// The placement kept in `file` (none when absent or unreadable).
std::optional<WindowPlacement> load_placement(const QString& file);
void save_placement(const QString& file, const WindowPlacement& placement);

// The window's placement now, its normal area when it is maximized.
WindowPlacement placement_of(const QWidget& window);

}  // namespace quorvane::shell
