/*
 * Takes a command from JSON text to JSON text: the text is parsed, the name looked up, the
 * arguments checked against the command's signature, and the handler run under a guard that turns
 * exceptions and trapped signals into error results. Handlers must be added before they can be
 * called, and they share one application state. Failures at each stage come back as an error
 * result, which is encoded the same way as a success.
 */
#include "app/registry.hpp"

#include <stdexcept>

#include "app/crash_hook.hpp"
#include "app/fault_trap.hpp"

namespace quorvane {

// Throws for a name outside the command table, so a misspelt registration fails at once. Adding
// the same name again replaces the earlier handler. The entry keeps a pointer to the signature,
// not a copy.
void Registry::add(std::string_view name, Handler handler) {
  const CommandSignature* signature = find_command_signature(name);
  if (signature == nullptr) throw std::logic_error("command is not in the command table: " + std::string(name));
  handlers_[std::string(name)] = Entry{signature, std::move(handler)};
}

// Walks the declared arguments, not the supplied keys, so extra keys are ignored and the first bad
// argument in declaration order decides the error. Null arguments count as an empty object.
Result<CommandArgs> Registry::read_arguments(const CommandSignature& signature, const json& args) const {
  static const json kNoArguments = json::object();
  const json& object = args.is_null() ? kNoArguments : args;
  if (!object.is_object()) {
    return fail("invalid args for command `" + std::string(signature.name) + "`: " + invalid_type(object, "a map"));
  }
  CommandArgs out;
  for (const ArgSignature& arg : signature.args) {
    const std::string prefix = "invalid args `" + std::string(arg.key) + "` for command `" + std::string(signature.name) + "`: ";
    auto it = object.find(arg.key);
    // Null stands for absence only when the argument is optional; a required key holding null goes
    // on to the type check and is not reported as missing.
    if (it == object.end() || (arg.optional && it->is_null())) {
      if (arg.optional) {
        out.set(arg.key, std::monostate{});
        continue;
      }
      return fail(prefix + "command " + std::string(signature.name) + " missing required key " + std::string(arg.key));
    }
    auto value = read_argument(arg, *it);
    if (!value) return value.failure(prefix);
    out.set(arg.key, std::move(value.value()));
  }
  return out;
}

CommandResult Registry::run_handler(const Entry& entry, const CommandArgs& args) {
  const std::string name(entry.signature->name);
  std::optional<CommandResult> result;
  std::optional<std::string> fault;
  // Stays at this function unless a FatalFault brings its own location.
  crash::FaultLocation where = crash::FaultLocation::from(std::source_location::current());

  // Exceptions are caught inside the lambda, so none of them has to unwind through the signal
  // trap.
  auto trapped = crash::run_trapping_signals([&] {
    try {
      result.emplace(entry.handler(args, state_));
    } catch (const crash::FatalFault& f) {
      fault = f.what();
      where = f.location();
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown panic";
    }
  });
  if (trapped) {
    // The jump skipped the lock guards of the handler: the state they guarded is suspect.
    PoisonableMutex::poison_and_release_held_by_this_thread();
    fault = trapped->description;
  }
  if (fault) {
    crash::record(*fault, where);
    return fail("command " + name + " failed: " + *fault);
  }
  // With no fault the handler has returned, so the result is filled here.
  return std::move(*result);
}

CommandResult Registry::call(std::string_view name, const json& args) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail("Command " + std::string(name) + " not found");
  const Entry& entry = it->second;
  // Checked ahead of the arguments: without a database, a call with bad arguments still gets this
  // error.
  if ((entry.signature->uses & kUsesDatabase) && !state_.db) {
    return fail("state not managed for field `state` on command `" + std::string(name) + "`");
  }
  auto args_read = read_arguments(*entry.signature, args);
  if (!args_read) return args_read.failure();
  return run_handler(entry, args_read.value());
}

std::string encode_outcome(const CommandResult& result) {
  json out = json::object();
  if (result) {
    out["ok"] = result.value();
  } else {
    out["err"] = result.error();
  }
  // Stored text is not always valid UTF-8; replace bad bytes rather than fail the answer.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Registry::call_text(std::string_view name, std::string_view args_json) {
  // With exceptions turned off, bad text yields a discarded value. The text `null` is valid and
  // acts like `{}`, whereas empty text is refused.
  json args = json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (args.is_discarded()) {
    return encode_outcome(fail("invalid args for command `" + std::string(name) + "`: arguments are not valid JSON"));
  }
  return encode_outcome(call(name, args));
}

}  // namespace quorvane
