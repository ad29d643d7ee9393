// The command registry: matches a call to its handler, reads the declared arguments,
// runs the handler on the calling thread and answers with a JSON value or an error text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "app/command_table.hpp"
#include "app/result.hpp"
#include "app/state.hpp"

namespace quorvane {

using CommandResult = Result<json>;
using Handler = std::function<CommandResult(const CommandArgs& args, AppState& state)>;

class Registry {
 public:
  explicit Registry(AppState& state) : state_(state) {}

  // Registers the handler of a command of the command table.
  void add(std::string_view name, Handler handler);
  bool has(std::string_view name) const { return handlers_.contains(name); }

  CommandResult call(std::string_view name, const json& args);
  // JSON text in, JSON text out: {"ok": VALUE} or {"err": "TEXT"}.
  std::string call_text(std::string_view name, std::string_view args_json);

  AppState& state() { return state_; }

 private:
  struct Entry {
    const CommandSignature* signature;
    Handler handler;
  };
  Result<CommandArgs> read_arguments(const CommandSignature& signature, const json& args) const;
  CommandResult run_handler(const Entry& entry, const CommandArgs& args);

  AppState& state_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

// Encodes a command's outcome as the channel sends it.
std::string encode_outcome(const CommandResult& result);

// Registers every command whose handler exists.
void register_all_commands(Registry& registry);

}  // namespace quorvane
