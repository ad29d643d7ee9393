// Command lines as quorvane-call reads them, one call per line, through the real command
// table and the registry's argument reading. Every command's handler is replaced by a
// probe that reads each declared argument with the accessor of its type, as the real
// handlers do, and checks it against the JSON it came from; the answer must be the
// channel's {"ok": ...} or {"err": "..."}, and a refusal must name the first argument
// that does not fit.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "base/json_depth.hpp"
#include "command/call_line.hpp"
#include "command/registry.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "identity/identity.hpp"
#include "invariant.hpp"

namespace quorvane {
namespace {

using fuzzing::require;
using fuzzing::violated;

bool whole_number_within(const json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= lo && i <= hi;
  }
  return false;
}

// Whether a value fits a declared argument type, as the command table's types are
// described to the front end.
bool fits(const ArgSignature& arg, const json& v) {
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  switch (arg.type) {
    case ArgType::Text: return v.is_string();
    case ArgType::Integer: return whole_number_within(v, i64min, i64max);
    case ArgType::Unsigned: return v.is_number_unsigned() || whole_number_within(v, 0, i64max);
    case ArgType::Int32:
      return whole_number_within(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::TextList:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::ByteList:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!whole_number_within(item, 0, 255)) return false;
      }
      return true;
    case ArgType::Record: return arg.reader(v).ok();
  }
  return false;
}

// The key of the first argument the registry must refuse, or none when it must run the
// handler.
std::optional<std::string_view> first_misfit(const CommandSignature& command, const json& object) {
  for (const ArgSignature& arg : command.args) {
    auto it = object.find(arg.key);
    if (it == object.end() || it->is_null()) {
      if (arg.optional) continue;
      if (it == object.end()) return arg.key;
    }
    if (!fits(arg, *it)) return arg.key;
  }
  return std::nullopt;
}

void check_record(const ArgSignature& arg, const CommandArgs& args, const json& v) {
  const std::string key(arg.key);
  if (arg.reader == &db::read_cr_change_list) {
    const auto& changes = args.record<db::CrChangeList>(arg.key);
    require(changes.size() == v.size(), key + ": change count");
    for (std::size_t i = 0; i < changes.size(); ++i) {
      require(changes[i].pk == v[i]["pk"].get<std::string>(), key + ": pk of change " + std::to_string(i));
      require(changes[i].db_version == v[i]["dbVersion"].get<std::int64_t>(), key + ": dbVersion");
    }
  } else if (arg.reader == &db::read_chat_message_payload) {
    const auto& m = args.record<db::ChatMessagePayload>(arg.key);
    require(m.id == v["id"].get<std::string>() && m.timestamp == v["timestamp"].get<std::int64_t>(), key);
  } else if (arg.reader == &db::read_index_message_payload) {
    require(args.record<db::IndexMessagePayload>(arg.key).message_id == v["messageId"].get<std::string>(), key);
  } else if (arg.reader == &db::read_crash_report_payload) {
    require(args.record<db::CrashReportPayload>(arg.key).id == v["id"].get<std::string>(), key);
  } else {
    violated(key + ": a record reader this probe does not know");
  }
}

// What the handler of `command` was given, against the call's arguments.
void check_arguments(const CommandSignature& command, const CommandArgs& args, const json& object) {
  for (const ArgSignature& arg : command.args) {
    const std::string key(arg.key);
    auto it = object.find(arg.key);
    if (it == object.end() || it->is_null()) {
      require(arg.optional && !args.has(arg.key), key + ": a missing argument reached the handler");
      continue;
    }
    const json& v = *it;
    switch (arg.type) {
      case ArgType::Text:
        require(arg.optional ? args.optional_text(arg.key) == v.get<std::string>() : args.text(arg.key) == v.get<std::string>(),
                key);
        break;
      case ArgType::Integer:
        require((arg.optional ? *args.optional_integer(arg.key) : args.integer(arg.key)) == v.get<std::int64_t>(), key);
        break;
      case ArgType::Unsigned: require(args.unsigned_integer(arg.key) == v.get<std::uint64_t>(), key); break;
      case ArgType::Int32:
        require((arg.optional ? *args.optional_int32(arg.key) : args.int32(arg.key)) == v.get<std::int64_t>(), key);
        break;
      case ArgType::Boolean: require(args.boolean(arg.key) == v.get<bool>(), key); break;
      case ArgType::TextList: require(json(args.texts(arg.key)) == v, key); break;
      case ArgType::ByteList: require(json(args.bytes(arg.key)) == v, key); break;
      case ArgType::Record: check_record(arg, args, v); break;
    }
  }
}

struct Probe {
  AppState state;
  std::unique_ptr<Registry> registry;
  const json* call_args = nullptr;  // the arguments of the call being answered
  std::string ran;                  // the command whose probe ran

  Probe() {
    state.identity = std::make_unique<IdentityState>();
    auto db = db::Database::open(":memory:", std::nullopt);
    if (!db) violated("in-memory database: " + db.error());
    state.db = std::make_unique<DbState>(std::move(db.value()));
    registry = std::make_unique<Registry>(state, command_table());
    for (const CommandSignature& command : command_table()) {
      registry->add(command.name, [this, &command](const CommandArgs& args, AppState&) -> HandlerResult {
        ran = std::string(command.name);
        try {
          check_arguments(command, args, *call_args);
        } catch (const std::exception& e) {
          violated(std::string(command.name) + ": reading an argument threw " + e.what());
        }
        // Argument text travels back, so answers with bytes that are not UTF-8 are encoded too.
        json echo = json::array();
        for (const ArgSignature& arg : command.args) {
          if (arg.type == ArgType::Text && args.has(arg.key)) echo.push_back(args.text(arg.key));
        }
        return Answer(std::move(echo));
      });
    }
  }
};

// The call as the line reader sees it, when it is a call at all.
struct ParsedCall {
  std::string name;
  json args;
};

std::optional<ParsedCall> parse_call(std::string_view line) {
  json call = json::parse(line, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) return std::nullopt;
  return ParsedCall{call["cmd"].get<std::string>(), call.contains("args") ? call["args"] : json::object()};
}

void check_answer(Probe& probe, std::string_view line, const std::string& answer) {
  const json out = json::parse(answer, nullptr, false);
  require(!out.is_discarded() && out.is_object() && out.size() == 1, "answer is not {\"ok\"} or {\"err\"}: " + answer);
  const bool ok = out.contains("ok");
  require(ok || (out.contains("err") && out["err"].is_string()), "answer is not {\"ok\"} or {\"err\"}: " + answer);
  if (json_nesting_exceeds(line)) {
    require(!ok && probe.ran.empty(), "a call nested too deep was run");
    return;
  }
  const std::optional<ParsedCall> call = parse_call(line);
  if (!call) {
    require(!ok && probe.ran.empty(), "a line that is no call was run");
    return;
  }
  const CommandSignature* command = find_command_signature(call->name);
  if (command == nullptr) {
    require(!ok && probe.ran.empty(), "an unknown command was run: " + answer);
    return;
  }
  const json& args = call->args;
  if (!args.is_null() && !args.is_object()) {
    require(!ok && probe.ran.empty(), "arguments that are no object were accepted");
    return;
  }
  const std::optional<std::string_view> misfit = first_misfit(*command, args.is_null() ? json::object() : args);
  if (!misfit) {
    require(ok && probe.ran == command->name, "a well-typed call was refused: " + answer);
    return;
  }
  require(!ok && probe.ran.empty(), "a call with a misfit `" + std::string(*misfit) + "` reached its handler");
  const std::string prefix =
      "invalid args `" + std::string(*misfit) + "` for command `" + std::string(command->name) + "`: ";
  const std::string err = out["err"].get<std::string>();
  require(err.starts_with(prefix), "refusal does not name `" + std::string(*misfit) + "`: " + err);
}

}  // namespace
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  static Probe probe;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One call per line, as quorvane-call reads standard input.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (is_blank_call_line(line)) continue;
    const std::optional<ParsedCall> call = json_nesting_exceeds(line) ? std::nullopt : parse_call(line);
    const json no_args = json::object();
    probe.call_args = call && call->args.is_object() ? &call->args : &no_args;
    probe.ran.clear();
    check_answer(probe, line, answer_call_line(*probe.registry, line));
  }
  return 0;
}
