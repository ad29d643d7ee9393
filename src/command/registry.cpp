#include "command/registry.hpp"

#include <stdexcept>

#include "crash/crash_hook.hpp"

namespace quorvane {

void Registry::add(std::string_view name, Handler handler) {
  const CommandSignature* signature = nullptr;
  for (const CommandSignature& declared : table_) {
    if (declared.name == name) signature = &declared;
  }
  if (signature == nullptr) throw std::logic_error("command is not in the command table: " + std::string(name));
  handlers_[std::string(name)] = Entry{signature, std::move(handler)};
}

Status Registry::read_arguments(const CommandSignature& signature, const json& args, CommandArgs& out) const {
  static const json kNoArguments = json::object();
  const json& object = args.is_null() ? kNoArguments : args;
  if (!object.is_object()) {
    return fail("invalid args for command `" + std::string(signature.name) + "`: " + invalid_type(object, "a map"));
  }
  out.clear();
  for (const ArgSignature& arg : signature.args) {
    auto it = object.find(arg.key);
    if (it == object.end() || (arg.optional && it->is_null())) {
      if (arg.optional) {
        out.set(arg.key, std::monostate{});
        continue;
      }
      return fail("invalid args `" + std::string(arg.key) + "` for command `" + std::string(signature.name) +
                  "`: command " + std::string(signature.name) + " missing required key " + std::string(arg.key));
    }
    auto value = read_argument(arg, *it);
    if (!value) {
      return value.failure("invalid args `" + std::string(arg.key) + "` for command `" + std::string(signature.name) +
                           "`: ");
    }
    out.set(arg.key, std::move(value.value()));
  }
  return Status::success();
}

// An exception is a fault the handler could not handle: it is recorded, the locks the
// handler held are poisoned by their guards as the exception passes them, and the call
// is answered with an error. A fatal signal is not caught here: the crash hook records
// it and the process ends.
HandlerResult Registry::run_handler(const Entry& entry, const CommandArgs& args) {
  try {
    return entry.handler(args, state_);
  } catch (const crash::FatalFault& f) {
    crash::record(f.what(), f.location());
    return fail("command " + std::string(entry.signature->name) + " failed: " + f.what());
  } catch (const std::exception& e) {
    crash::record(e.what(), crash::FaultLocation::from(std::source_location::current()));
    return fail("command " + std::string(entry.signature->name) + " failed: " + e.what());
  } catch (...) {
    crash::record("unknown panic", crash::FaultLocation::from(std::source_location::current()));
    return fail("command " + std::string(entry.signature->name) + " failed: unknown panic");
  }
}

HandlerResult Registry::dispatch(std::string_view name, const json& args) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail("Command " + std::string(name) + " not found");
  const Entry& entry = it->second;
  // Only the pointers are looked at: the registry never needs the states' own types.
  const unsigned uses = entry.signature->uses;
  if (((uses & kUsesDatabase) && state_.db.get() == nullptr) ||
      ((uses & kUsesIdentity) && state_.identity.get() == nullptr)) {
    return fail("state not managed for field `state` on command `" + std::string(name) + "`");
  }
  // A handler that calls back into the registry gets arguments of its own.
  CommandArgs nested;
  CommandArgs& read = args_.in_use() ? nested : args_;
  if (Status s = read_arguments(*entry.signature, args, read); !s) return s.failure();
  read.mark_in_use(true);
  HandlerResult result = run_handler(entry, read);
  read.mark_in_use(false);
  return result;
}

CommandResult Registry::call(std::string_view name, const json& args) {
  HandlerResult result = dispatch(name, args);
  if (!result) return result.failure();
  return std::move(result).value().to_json();
}

std::string Registry::call_encoded(std::string_view name, const json& args) {
  HandlerResult result = dispatch(name, args);
  if (!result) return encode_outcome(result.failure());
  return std::move(result).value().encoded();
}

namespace {

void append_error(std::string& out, const std::string& error) {
  out += R"({"err":)";
  out += json(error).dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
}

}  // namespace

std::string encode_outcome(const CommandResult& result) {
  std::string out;
  if (!result) {
    append_error(out, result.error());
    return out;
  }
  out += R"({"ok":)";
  // Stored text is not always valid UTF-8; replace bad bytes rather than fail the answer.
  out += result.value().dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

std::string encode_outcome(const Failure& failure) {
  std::string out;
  append_error(out, failure.text);
  return out;
}

std::string encode_outcome(const HandlerResult& result) {
  std::string out;
  if (!result) {
    append_error(out, result.error());
    return out;
  }
  out += kOkEnvelope;
  result.value().append_to(out);
  out += '}';
  return out;
}

std::string Registry::call_text(std::string_view name, std::string_view args_json) {
  json args = json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (args.is_discarded()) {
    return encode_outcome(fail("invalid args for command `" + std::string(name) + "`: arguments are not valid JSON"));
  }
  return call_encoded(name, args);
}

}  // namespace quorvane
