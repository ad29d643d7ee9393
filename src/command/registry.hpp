// The command registry: matches a call to its handler, reads the declared arguments,
// runs the handler on the calling thread and answers with a JSON value or an error text.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "command/answer.hpp"
#include "command/args.hpp"
#include "command/signature.hpp"
#include "command/state.hpp"

namespace quorvane {

// A command's outcome as a JSON value or its error text.
using CommandResult = Result<json>;
// A handler answers a JSON value, written JSON text (Answer) or an error text.
using Handler = std::function<HandlerResult(const CommandArgs& args, AppState& state)>;

class Registry {
 public:
  // `table` declares every command a handler may be added for.
  Registry(AppState& state, std::span<const CommandSignature> table) : state_(state), table_(table) {}

  // Registers the handler of a command of the table.
  void add(std::string_view name, Handler handler);
  bool has(std::string_view name) const { return handlers_.contains(name); }

  // The outcome as a value (answers written as text are parsed back): for tests and tools.
  CommandResult call(std::string_view name, const json& args);
  // The outcome as the channel sends it, {"ok": VALUE} or {"err": "TEXT"}, with written
  // answers moved through as they are, not copied: what the front doors use.
  std::string call_encoded(std::string_view name, const json& args);
  // JSON text in, JSON text out.
  std::string call_text(std::string_view name, std::string_view args_json);

  AppState& state() { return state_; }

 private:
  struct Entry {
    const CommandSignature* signature;
    Handler handler;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  HandlerResult dispatch(std::string_view name, const json& args);
  Status read_arguments(const CommandSignature& signature, const json& args, CommandArgs& out) const;
  HandlerResult run_handler(const Entry& entry, const CommandArgs& args);

  AppState& state_;
  std::span<const CommandSignature> table_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> handlers_;
  CommandArgs args_;  // reused from call to call: commands run one at a time
};

// Encodes a command's outcome as the channel sends it.
std::string encode_outcome(const CommandResult& result);
std::string encode_outcome(const HandlerResult& result);
std::string encode_outcome(const Failure& failure);

}  // namespace quorvane
