// A command's answer: a JSON value, or JSON text already written. Commands that return
// lists write their rows straight into text (see JsonWriter), so a long history never
// becomes a tree of JSON values first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "command/args.hpp"

namespace quorvane {

// What the channel sends in front of a command's value: {"ok":VALUE}.
inline constexpr std::string_view kOkEnvelope = R"({"ok":)";

class Answer {
 public:
  Answer(json value) : value_(std::move(value)) {}
  // `text` must be one complete JSON value.
  static Answer written(std::string text) { return Answer(std::move(text), 0); }
  // `text` is the envelope {"ok": followed by one complete JSON value, without the
  // closing brace: the answer is then sent without being copied.
  static Answer enveloped(std::string text) { return Answer(std::move(text), kOkEnvelope.size()); }

  bool is_written() const { return written_; }
  // The bytes of written text (0 for a value).
  std::size_t text_size() const { return text_.size(); }
  // The value itself; written text is parsed back.
  json to_json() &&;
  // Appends the JSON text of the value; bytes that are not UTF-8 in stored strings
  // become U+FFFD.
  void append_to(std::string& out) const;
  // The answer as the channel sends it, {"ok":VALUE}; written text is moved, not copied.
  std::string encoded() &&;

 private:
  Answer(std::string text, std::size_t value_start)
      : text_(std::move(text)), value_start_(value_start), written_(true) {}

  json value_;
  std::string text_;
  std::size_t value_start_ = 0;  // where the value starts in text_
  bool written_ = false;
};

// What a handler answers.
using HandlerResult = Result<Answer>;

}  // namespace quorvane
