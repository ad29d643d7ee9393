// Opening a conversation's history: 5 000 sealed bodies opened with 5 000 single calls
// (decrypt_from_peer, decrypt_group_message) against one decrypt_batch call of the same
// 5 000, each through the registry from JSON text to JSON text as the bridge calls it.
// Prints the single-call time over the batch time for direct and for group messages, and
// how much of the batch is the reading of its JSON text (the baseline every call pays).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "base/hex.hpp"
#include "command/registry.hpp"
#include "crypto/sealing.hpp"
#include "db/database.hpp"
#include "identity/identity.hpp"

namespace {

using namespace quorvane;

constexpr std::size_t kBodies = 5000;

// Repeating one byte over the 32-byte seed gives the same identity on each run, and two different
// fills give two separate parties.
identity::Identity identity_of(std::uint8_t fill) {
  identity::Bytes32 seed{};
  seed.fill(fill);
  return identity::Identity::from_secret_bytes(seed);
}

// A message of a typical length, different for every index.
std::string body(std::size_t index) {
  // The letter cycles with the index: 27 % 26 is 1, so body 27 is "message 27: " followed by 180
  // times 'b', 192 bytes in all.
  return "message " + std::to_string(index) + ": " + std::string(180, static_cast<char>('a' + index % 26));
}

// The arguments are kept as JSON text made in advance, so the timed loops don't pay for building
// it.
struct Workload {
  std::vector<std::string> single_args;  // one call's arguments each
  std::string batch_args;                // the same bodies in one call
};

struct Fixture {
  // Stays declared before registry, which is constructed from it: members are initialised in the
  // order of their declaration.
  AppState state;
  Registry registry{state, command_table()};
  Workload direct;
  Workload group;

  Fixture() {
    state.identity = std::make_unique<IdentityState>();
    register_all_commands(registry);
    // Alice is the receiving side and becomes the state's own identity at the end of the
    // constructor. Bob's secret is used for sealing alone and never enters the state.
    identity::Identity alice = identity_of(0xA1);
    const identity::Identity bob = identity_of(0xB2);
    const crypto::Key group_key = crypto::random_key();
    json direct_requests = json::array();
    json group_requests = json::array();
    for (std::size_t i = 0; i < kBodies; ++i) {
      const std::string text = body(i);
      const std::string from_bob = to_hex(
          crypto::encrypt(bob.x25519_secret(), alice.x25519_public(), bob.peer_id(), alice.peer_id(), crypto::as_bytes(text))
              .value());
      json direct_entry = {
          {"remoteX25519PublicHex", bob.x25519_public_hex()}, {"remotePeerId", bob.peer_id()}, {"ciphertextHex", from_bob}};
      json group_entry = {{"keyHex", to_hex(group_key)},
                          {"ciphertextHex", to_hex(crypto::encrypt_with_key(group_key, crypto::as_bytes(text)))}};
      // Both texts are taken before the entries are moved into the arrays below. The single calls
      // and the batch thus carry the same ciphertexts.
      direct.single_args.push_back(direct_entry.dump());
      group.single_args.push_back(group_entry.dump());
      direct_requests.push_back(std::move(direct_entry));
      group_requests.push_back(std::move(group_entry));
    }
    direct.batch_args = json{{"requests", direct_requests}}.dump();
    group.batch_args = json{{"requests", group_requests}}.dump();
    *state.identity->lock().value() = std::move(alice);
  }
};

// The static is built on the first call and shared from then on. The benchmarks fetch it before
// their timing loop starts, so sealing the bodies isn't timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One iteration makes 5000 calls, so its time compares directly with one iteration of
// batch_open(), which opens the same bodies in one call.
void single_opens(benchmark::State& st, const Workload& workload, const char* command) {
  auto& f = fixture();
  for (auto _ : st) {
    for (const std::string& args : workload.single_args) {
      std::string answer = f.registry.call_text(command, args);
      // An answer that doesn't start with the ok key marks the run as failed, and RatioReporter
      // then leaves its time out.
      if (answer.rfind(R"({"ok":)", 0) != 0) st.SkipWithError(answer.c_str());
      benchmark::DoNotOptimize(answer);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(kBodies));
}

void batch_open(benchmark::State& st, const Workload& workload) {
  auto& f = fixture();
  for (auto _ : st) {
    std::string answer = f.registry.call_text("decrypt_batch", workload.batch_args);
    // The whole answer is searched, not just its start, so an "error" key in any entry fails the
    // run.
    if (answer.find(R"("error")") != std::string::npos) st.SkipWithError("a body failed to open");
    benchmark::DoNotOptimize(answer);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(kBodies));
}

// The baseline: only reading the batch's JSON text, which every call pays.
void BM_Direct5000ReadBatchJsonOnly(benchmark::State& st) {
  const std::string& text = fixture().direct.batch_args;
  for (auto _ : st) benchmark::DoNotOptimize(json::parse(text));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Direct5000SingleOpens(benchmark::State& st) { single_opens(st, fixture().direct, "decrypt_from_peer"); }
void BM_Direct5000InOneBatch(benchmark::State& st) { batch_open(st, fixture().direct); }
void BM_Group5000SingleOpens(benchmark::State& st) { single_opens(st, fixture().group, "decrypt_group_message"); }
void BM_Group5000InOneBatch(benchmark::State& st) { batch_open(st, fixture().group); }
// GetAdjustedRealTime() reports in this unit and print_ratio() labels the figures ms, so the two
// must agree. The function names are also the keys that main() looks up.
BENCHMARK(BM_Direct5000ReadBatchJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct5000SingleOpens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct5000InOneBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Group5000SingleOpens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Group5000InOneBatch)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as a mean or median are left out, as are failed runs. With repetitions, a
      // later run overwrites the earlier one of the same name.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

void print_ratio(const RatioReporter& reporter, const char* what, const std::string& single, const std::string& batch) {
  const auto s = reporter.times.find(single);
  const auto b = reporter.times.find(batch);
  // Nothing is printed when a filter or a failure left one side without a time. Otherwise 50 ms
  // single against 20 ms batch prints 2.50.
  if (s == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
  std::printf("%s: 5000 single opens %.1f ms, one batch of 5000 %.1f ms, single/batch = %.2f\n", what, s->second,
              b->second, s->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "direct messages", "BM_Direct5000SingleOpens", "BM_Direct5000InOneBatch");
  // The names are checked first because operator[] on the map would insert a missing one with a
  // time of 0.
  if (reporter.times.count("BM_Direct5000ReadBatchJsonOnly") && reporter.times.count("BM_Direct5000InOneBatch")) {
    std::printf("  of the batch's time, reading its JSON text alone: %.0f%%\n",
                100 * reporter.times["BM_Direct5000ReadBatchJsonOnly"] / reporter.times["BM_Direct5000InOneBatch"]);
  }
  print_ratio(reporter, "group messages", "BM_Group5000SingleOpens", "BM_Group5000InOneBatch");
  benchmark::Shutdown();
  return 0;
}
