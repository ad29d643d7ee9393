// quorvane-call: the real command registry and start-up without a window. Reads one
// JSON object per line, {"cmd": NAME, "args": {...}}, and answers each with one line,
// {"ok": VALUE} or {"err": "TEXT"}. The unlocked identity lasts until end of input.
#include <iostream>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/command_table.hpp"
#include "base/log.hpp"
#include "base/json_depth.hpp"

namespace {

std::string_view arg_type_name(quorvane::ArgType type) {
  switch (type) {
    case quorvane::ArgType::Text: return "text";
    case quorvane::ArgType::Integer: return "integer";
    case quorvane::ArgType::Unsigned: return "unsigned";
    case quorvane::ArgType::Int32: return "int32";
    case quorvane::ArgType::Boolean: return "boolean";
    case quorvane::ArgType::TextList: return "text_list";
    case quorvane::ArgType::ByteList: return "byte_list";
    case quorvane::ArgType::Record: return "record";
  }
  return "unknown";
}

// --list-commands: the command table as one JSON array, needing no data directory.
void print_command_table() {
  quorvane::json commands = quorvane::json::array();
  for (const auto& command : quorvane::command_table()) {
    quorvane::json args = quorvane::json::array();
    for (const auto& arg : command.args) {
      args.push_back({{"name", arg.key}, {"type", arg_type_name(arg.type)}, {"optional", arg.optional}});
    }
    commands.push_back({{"name", command.name}, {"args", std::move(args)}});
  }
  std::cout << commands.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
    print_command_table();
    return 0;
  }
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
    std::string answer;
    if (quorvane::json_nesting_exceeds(line)) {
      std::cout << quorvane::encode_outcome(quorvane::fail(std::string(quorvane::kJsonTooDeepError))) << '\n' << std::flush;
      continue;
    }
    auto call = quorvane::json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      answer = quorvane::encode_outcome(quorvane::fail("invalid call: expected {\"cmd\": NAME, \"args\": {...}}"));
    } else {
      const quorvane::json args = call.contains("args") ? call["args"] : quorvane::json::object();
      answer = app.registry().call_encoded(call["cmd"].get_ref<const std::string&>(), args);
    }
    std::cout << answer << '\n' << std::flush;
  }
  app.exit();
  return 0;
}
