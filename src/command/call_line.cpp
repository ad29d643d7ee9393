/*
 * Turns one line of JSON text into one encoded answer: nesting is bounded before anything is
 * parsed, the shape of the call is checked, and the registry then runs the command.
 */
#include "command/call_line.hpp"

#include "base/json_depth.hpp"

namespace quorvane {

bool is_blank_call_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string answer_call_line(Registry& registry, std::string_view line) {
  if (json_nesting_exceeds(line)) return encode_outcome(fail(std::string(kJsonTooDeepError)));
  auto call = json::parse(line, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return encode_outcome(fail("invalid call: expected {\"cmd\": NAME, \"args\": {...}}"));
  }
  // A missing "args" becomes an empty object, so a command without required arguments can be
  // called by name alone.
  const json args = call.contains("args") ? call["args"] : json::object();
  return registry.call_encoded(call["cmd"].get_ref<const std::string&>(), args);
}

}  // namespace quorvane
