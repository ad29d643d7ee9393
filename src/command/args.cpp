/*
 * Converts the JSON values of a call into the typed values a CommandArgs holds, or into a text
 * saying what was found and what was expected. read_argument picks a reader from the declared
 * type, and the reader's result is wrapped into the common variant. The field helpers give record
 * readers the same checks and wording for members of an object. Nothing is kept between calls, and
 * lists stop at their first bad item.
 */
#include "command/args.hpp"

#include <limits>

namespace quorvane {

// Scalars are shown with their content and containers only by kind, so a large list or object does
// not end up in an error message. A string is dumped as JSON, with its quotes and escapes: string
// "5".
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

namespace {

// Used when the JSON type is right but the number is out of range; invalid_type covers the wrong
// kind of value. For a byte, 300 gives "invalid value: integer `300`, expected u8".
std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// Reads a whole JSON number that must fit between lo and hi (inclusive).
Result<std::int64_t> read_bounded_integer(const json& value, std::int64_t lo, std::int64_t hi,
                                          std::string_view expected) {
  // The unsigned case must be tested first, because is_number_integer() is also true for unsigned
  // numbers and reading one above the int64 maximum as signed would turn it negative. lo is not
  // checked here, so callers must pass lo <= 0 and hi >= 0.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fail(invalid_value(value, expected));
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < lo || i > hi) return fail(invalid_value(value, expected));
    return i;
  }
  // Floating-point numbers end here even when whole: 1.0 is refused as a type mismatch, not
  // rounded.
  return fail(invalid_type(value, expected));
}

Result<std::uint64_t> read_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached for numbers stored as signed, which is how the parser stores negatives. The sign test
  // must precede the cast, or -1 would become the largest u64.
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0) return fail(invalid_value(value, "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_text_list(const json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = read_string(item);
    // The item's own message is passed on without its position, and the items read so far are
    // dropped. A null item is refused like any other non-string.
    if (!text) return text.failure();
    out.push_back(std::move(text.value()));
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_byte_list(const json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The range check makes the narrowing to one byte below lossless.
    auto byte = read_bounded_integer(item, 0, 255, "u8");
    if (!byte) return byte.failure();
    out.push_back(static_cast<std::uint8_t>(byte.value()));
  }
  return out;
}

// T decides which alternative of the variant is filled, and CommandArgs reads it back by that same
// type. An Int32 therefore travels as int64, already range-checked, and is narrowed in
// CommandArgs::int32().
template <class T>
Result<CommandArgs::Value> widen(Result<T> r) {
  if (!r) return r.failure();
  return CommandArgs::Value(std::move(r.value()));
}

}  // namespace

Result<std::int64_t> read_i64(const json& value) {
  return read_bounded_integer(value, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "i64");
}

// signature.optional is not consulted here: a null value is a mismatch for the built-in types, so
// the caller has to deal with absent or null optional arguments first.
Result<CommandArgs::Value> read_argument(const ArgSignature& signature, const json& value) {
  switch (signature.type) {
    case ArgType::Text: return widen(read_string(value));
    case ArgType::Integer: return widen(read_i64(value));
    case ArgType::Unsigned: return widen(read_u64(value));
    case ArgType::Int32:
      return widen(read_bounded_integer(value, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(), "i32"));
    case ArgType::Boolean:
      if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
      return CommandArgs::Value(value.get<bool>());
    case ArgType::TextList: return widen(read_text_list(value));
    case ArgType::ByteList: return widen(read_byte_list(value));
    // reader defaults to nullptr, so each Record signature must supply one.
    case ArgType::Record: return widen(signature.reader(value));
  }
  return fail("unsupported argument type");
}

// A missing field and a field of the wrong type fail differently: null counts as present and gives
// "invalid type: null, expected a string". find() on a value that is not an object returns end(),
// so that case reports the field as missing.
Result<std::string> read_string_field(const json& object, std::string_view field) {
  auto it = object.find(field);
  if (it == object.end()) return fail("missing field `" + std::string(field) + "`");
  return read_string(*it);
}

Result<std::int64_t> read_i64_field(const json& object, std::string_view field) {
  auto it = object.find(field);
  if (it == object.end()) return fail("missing field `" + std::string(field) + "`");
  return read_i64(*it);
}

Result<bool> read_bool_field(const json& object, std::string_view field) {
  auto it = object.find(field);
  if (it == object.end()) return fail("missing field `" + std::string(field) + "`");
  // Only true and false are accepted; 0, 1 and "true" are mismatches.
  if (!it->is_boolean()) return fail(invalid_type(*it, "a boolean"));
  return it->get<bool>();
}

}  // namespace quorvane
