// quorvane-call: the real command registry and start-up without a window. Reads one
// JSON object per line, {"cmd": NAME, "args": {...}}, and answers each with one line,
// {"ok": VALUE} or {"err": "TEXT"}. The unlocked identity lasts until end of input.
#include <iostream>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/command_table.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "command/call_line.hpp"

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
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "quorvane-call " << quorvane::config::kVersion << '\n';
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << "usage: quorvane-call [--list-commands]\n"
                 "Runs the native commands read from standard input, one JSON object a line:\n"
                 "  {\"cmd\": NAME, \"args\": {...}}  answered by {\"ok\": VALUE} or {\"err\": \"TEXT\"}\n"
                 "QUORVANE_DATA_DIR chooses the data directory.\n";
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
    if (quorvane::is_blank_call_line(line)) continue;
    std::cout << quorvane::answer_call_line(app.registry(), line) << '\n' << std::flush;
  }
  app.exit();
  return 0;
}
