// A command's answer: a JSON value, or JSON text already written. Commands that return
// lists write their rows straight into text (see JsonWriter), so a long history never
// becomes a tree of JSON values first.
#pragma once

#include <string>
#include <utility>

#include "base/args.hpp"
#include "base/result.hpp"

namespace quorvane {

class Answer {
 public:
  Answer(json value) : value_(std::move(value)) {}
  // `text` must be one complete JSON value.
  static Answer written(std::string text) {
    Answer answer{json()};
    answer.text_ = std::move(text);
    answer.written_ = true;
    return answer;
  }

  bool is_written() const { return written_; }
  // The value itself; written text is parsed back.
  json to_json() &&;
  // Appends the JSON text; bytes that are not UTF-8 in stored strings become U+FFFD.
  void append_to(std::string& out) const;

 private:
  json value_;
  std::string text_;
  bool written_ = false;
};

// What a handler answers.
using HandlerResult = Result<Answer>;

}  // namespace quorvane
