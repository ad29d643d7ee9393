// quorvane-shell-test --bench-channel=N [--bench-bridge=URL] [--bench-answer-bytes=B]: the
// command round trip as a page sees it, through this window's web channel and, given a
// bridge's address (its "http://127.0.0.1:P/#token=T" line), through that bridge's
// WebSocket from a second page of the same engine, in alternating blocks of back-to-back
// calls. The call is a trivial command, or with B > 0 one that answers a text of B bytes
// (`db_get_app_setting` of the key "bench-answer", which the process running the bridge
// sets too).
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

// Every timed call carries its block number in its arguments ({"block": K}), which the
// commands ignore and the front end never sends.
inline constexpr char kAnswerKey[] = "bench-answer";

struct Arrival {
  int64_t at_ns;
  int block;
};

// Arrivals of timed calls, in order.
class ArrivalLog {
 public:
  // The same call, stamping each arrival of a timed call before it runs.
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
  ChannelTiming(ShellWindow& window, std::shared_ptr<const ArrivalLog> log, int calls, QUrl bridge_url,
                int answer_bytes);
  void start();

 private:
  enum class Door { shell, bridge };
  // Polls `probe` in the page until it gives true or a non-empty object, then runs `next`
  // with that value.
  void wait_for(QWebEnginePage* page, const QString& probe, int max_polls, std::function<void(const QVariant&)> next);
  void store_answer(std::function<void()> next);
  void open_bridge_page();
  void run_block();
  void report();
  void fail(const QString& why);
  QWebEnginePage* page_of(Door door) const;

  ShellWindow& window_;
  std::shared_ptr<const ArrivalLog> log_;
  int calls_per_block_;
  QUrl bridge_url_;
  int answer_bytes_;
  std::unique_ptr<QWebEngineView> bridge_view_;  // goes before its profile, a child of this
  int block_ = 0;
  std::vector<double> page_us_[2];  // by Door
  double page_total_us_[2] = {0, 0};
};

}  // namespace quorvane::shell
