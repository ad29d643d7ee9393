// quorvane-call: the real command registry and start-up without a window. Reads one
// JSON object per line, {"cmd": NAME, "args": {...}}, and answers each with one line,
// {"ok": VALUE} or {"err": "TEXT"}. The unlocked identity lasts until end of input.
#include <iostream>
#include <string>

#include "app/application.hpp"
#include "app/log.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  quorvane::route_diagnostics_to_stderr();
  quorvane::Application app;
  if (quorvane::Status s = app.setup(); !s) {
    quorvane::log_err(quorvane::setup_failure_text(s.error()));
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = quorvane::json::parse(line, nullptr, false);
    std::string answer;
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      answer = quorvane::encode_outcome(quorvane::fail("invalid call: expected {\"cmd\": NAME, \"args\": {...}}"));
    } else {
      const quorvane::json args = call.contains("args") ? call["args"] : quorvane::json::object();
      answer = quorvane::encode_outcome(app.registry().call(call["cmd"].get<std::string>(), args));
    }
    std::cout << answer << '\n' << std::flush;
  }
  app.exit();
  return 0;
}
