// Typed command arguments: the argument list of each command is declared once in the
// command table; the registry reads every listed key from the call's JSON object into
// a CommandArgs before the handler runs, so handlers only see well-typed values.
#pragma once

#include <any>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvane {

using json = nlohmann::ordered_json;

enum class ArgType {
  Text,
  Integer,   // signed 64-bit
  Unsigned,  // unsigned 64-bit, negative refused
  Int32,
  Boolean,
  TextList,
  ByteList,  // JSON array of numbers 0 to 255
  Record,    // read by its RecordReader
};

// Reads a record argument (a message payload, a list of changes, ...). On a mismatch
// it fails with the reader's description, e.g. "missing field `id`".
using RecordReader = Result<std::any> (*)(const json& value);

struct ArgSignature {
  std::string_view key;
  ArgType type;
  bool optional = false;
  RecordReader reader = nullptr;
};

class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool,
                             std::vector<std::string>, std::vector<std::uint8_t>, std::any>;

  // `key` must outlive the arguments (the registry passes the command table's keys).
  void set(std::string_view key, Value value) {
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(key, std::move(value));
  }
  void clear() { values_.clear(); }
  bool in_use() const { return in_use_; }
  void mark_in_use(bool in_use) { in_use_ = in_use; }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> optional_text(std::string_view key) const { return optional<std::string>(key); }
  std::int64_t integer(std::string_view key) const { return get<std::int64_t>(key); }
  std::optional<std::int64_t> optional_integer(std::string_view key) const { return optional<std::int64_t>(key); }
  std::uint64_t unsigned_integer(std::string_view key) const { return get<std::uint64_t>(key); }
  std::int32_t int32(std::string_view key) const { return static_cast<std::int32_t>(get<std::int64_t>(key)); }
  std::optional<std::int32_t> optional_int32(std::string_view key) const {
    auto v = optional<std::int64_t>(key);
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
  }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const { return get<std::vector<std::uint8_t>>(key); }
  template <class Record>
  const Record& record(std::string_view key) const {
    return std::any_cast<const Record&>(get<std::any>(key));
  }
  bool has(std::string_view key) const {
    const Value* v = find(key);
    return v != nullptr && !std::holds_alternative<std::monostate>(*v);
  }

 private:
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  template <class T>
  const T& get(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) throw std::out_of_range("no argument " + std::string(key));
    return std::get<T>(*v);
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    return std::get<T>(*v);
  }
  // Commands take at most four arguments: a short list beats a map.
  std::vector<std::pair<std::string_view, Value>> values_;
  bool in_use_ = false;
};

// Reads one argument value; on a type mismatch fails with a description such as
// "invalid type: string \"5\", expected i64".
Result<CommandArgs::Value> read_argument(const ArgSignature& signature, const json& value);

// Helpers shared by record readers: the same wording as argument mismatches.
std::string describe_json_value(const json& value);
std::string invalid_type(const json& value, std::string_view expected);
Result<std::string> read_string_field(const json& object, std::string_view field);
Result<std::int64_t> read_i64_field(const json& object, std::string_view field);
Result<bool> read_bool_field(const json& object, std::string_view field);
Result<std::int64_t> read_i64(const json& value);

}  // namespace quorvane
