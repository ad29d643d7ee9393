// quorvane-shell-test --bench-channel=N [--bench-bridge=URL]: the command round trip as a
// page sees it, through this window's web channel and, given a bridge's address (its
// "http://127.0.0.1:P/#token=T" line), through that bridge's WebSocket from a second page
// of the same engine, in alternating blocks of back-to-back calls.
//
// A page's clock is coarse (100 µs steps without cross-origin isolation), so each call is
// timed where it arrives in the core as well: with calls sent back to back, the time from
// one arrival to the next is one whole round trip. The bridge's arrivals are stamped by
// the process that runs the bridge (channel_bench); this one prints its own channel's.
#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

#include "command_channel.hpp"

class QWebEnginePage;
class QWebEngineView;

namespace quorvane::shell {

class ShellWindow;

// The command every timed call makes: cheap, and one the front end never sends. Its
// arguments carry the block number ({"block": K}), which the command ignores.
inline constexpr char kTimedCommand[] = "db_get_migration_version";

struct Arrival {
  int64_t at_ns;
  int block;
};

// Arrivals of the timed command, in order.
class ArrivalLog {
 public:
  // The same call, stamping each arrival of the timed command before it runs.
  CommandCall stamping(CommandCall inner);
  const std::vector<Arrival>& arrivals() const { return arrivals_; }

 private:
  std::vector<Arrival> arrivals_;
};

// One whole round trip per pair of consecutive arrivals in the same block, in µs.
std::vector<double> round_trips_us(const std::vector<Arrival>& arrivals);
// The block number of {"block": K} arguments (-1 without one).
int block_of(std::string_view args_json);

class ChannelTiming : public QObject {
 public:
  ChannelTiming(ShellWindow& window, std::shared_ptr<const ArrivalLog> log, int calls, QUrl bridge_url);
  void start();

 private:
  enum class Door { shell, bridge };
  void when_ready(QWebEnginePage* page, std::function<void()> next);
  void run_block();
  void poll_block();
  void report();
  void fail(const QString& why);
  QWebEnginePage* page_of(Door door) const;

  ShellWindow& window_;
  std::shared_ptr<const ArrivalLog> log_;
  int calls_per_block_;
  QUrl bridge_url_;
  std::unique_ptr<QWebEngineView> bridge_view_;  // goes before its profile, a child of this
  int block_ = 0;
  int polls_ = 0;
  QTimer poll_timer_;
  std::vector<double> page_us_[2];  // by Door
  double page_total_us_[2] = {0, 0};
};

}  // namespace quorvane::shell
