// Where the window opens, for screens of every size, and what is kept between runs.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "window_placement.hpp"

namespace quorvane::shell {
namespace {

struct DefaultCase {
  QRect available;
  QSize expected;
};

TEST(WindowPlacement, FirstWindowFitsTheScreenAndIsAtLeast1024x700WhereThatFits) {
  const DefaultCase cases[] = {
      {{0, 0, 1920, 1080}, {1440, 918}},  // a large screen: most of it, within the largest default
      {{0, 0, 1280, 800}, {1024, 700}},   // the shares fall below 1024 × 700: that is taken
      {{0, 0, 1366, 740}, {1092, 700}},   // a wide laptop screen under its panel
      {{0, 0, 800, 600}, {800, 600}},     // smaller than 1024 × 700: all of it, never more
      {{0, 24, 2560, 1416}, {1440, 960}}, // below a menu bar: the largest default
      {{1920, 0, 1024, 700}, {1024, 700}}, // a second screen exactly that size
  };
  for (const auto& c : cases) {
    const QRect rect = default_window_rect(c.available);
    EXPECT_EQ(rect.size(), c.expected) << c.available.width() << "x" << c.available.height();
    EXPECT_TRUE(c.available.contains(rect)) << "inside the free area";
    EXPECT_LE(std::abs(rect.center().x() - c.available.center().x()), 1) << "centred";
    EXPECT_LE(std::abs(rect.center().y() - c.available.center().y()), 1) << "centred";
  }
}

TEST(WindowPlacement, SavedPlaceIsKeptWhileAScreenShowsItsTopEdge) {
  const QList<QRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Wholly on a screen: unchanged, on either.
  EXPECT_EQ(fit_saved_rect({100, 80, 1100, 750}, screens), QRect(100, 80, 1100, 750));
  EXPECT_EQ(fit_saved_rect({2000, 50, 1000, 800}, screens), QRect(2000, 50, 1000, 800));
  // Partly off the right edge: moved back within that screen.
  EXPECT_EQ(fit_saved_rect({1500, 100, 1024, 700}, {QRect(0, 0, 1920, 1080)}), QRect(896, 100, 1024, 700));
  // Larger than the screen it is on now (a smaller monitor): shrunk to it.
  EXPECT_EQ(fit_saved_rect({0, 0, 2400, 1400}, {QRect(0, 0, 1366, 740)}), QRect(0, 0, 1366, 740));
  // On a screen that is gone, or its top edge out of sight: not used.
  EXPECT_EQ(fit_saved_rect({3500, 100, 1024, 700}, screens), std::nullopt);
  EXPECT_EQ(fit_saved_rect({100, -500, 1024, 700}, screens), std::nullopt);
  EXPECT_EQ(fit_saved_rect({100, 100, 0, 700}, screens), std::nullopt);
}

TEST(WindowPlacement, OpeningPlacementFallsBackToTheDefaultOnThePrimaryScreen) {
  const QRect primary(0, 0, 1920, 1080);
  const WindowPlacement fresh = opening_placement(std::nullopt, {primary}, primary);
  EXPECT_EQ(fresh.rect, default_window_rect(primary));
  EXPECT_FALSE(fresh.maximized);

  const WindowPlacement lost = opening_placement(WindowPlacement{{5000, 0, 1024, 700}, true}, {primary}, primary);
  EXPECT_EQ(lost.rect, default_window_rect(primary));
  EXPECT_FALSE(lost.maximized) << "a placement that is not shown is dropped whole";

  const WindowPlacement kept = opening_placement(WindowPlacement{{10, 20, 1200, 800}, true}, {primary}, primary);
  EXPECT_EQ(kept.rect, QRect(10, 20, 1200, 800));
  EXPECT_TRUE(kept.maximized);
}

TEST(WindowPlacement, KeptPlacementReadsBackAndDamagedFilesReadAsNone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("window.ini");
  EXPECT_EQ(load_placement(file), std::nullopt) << "no file yet";

  save_placement(file, {{-1200, 35, 1100, 760}, true});
  const auto read = load_placement(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->rect, QRect(-1200, 35, 1100, 760));
  EXPECT_TRUE(read->maximized);

  QFile damaged(file);
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  damaged.write("[main]\nx=10\ny=ten\nwidth=1024\nheight=700\n");
  damaged.close();
  EXPECT_EQ(load_placement(file), std::nullopt);
}

}  // namespace
}  // namespace quorvane::shell
