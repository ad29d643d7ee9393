// A fast writer of JSON text for answers built straight from database rows. The output
// is the text the registry's JSON values would give: compact, strings escaped the same
// way, and bytes that are not UTF-8 replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "command/answer.hpp"

namespace quorvane {

class JsonWriter {
 public:
  // `expected_bytes`: room reserved for the text up front, so that a long answer whose
  // size is known roughly is written without growing its buffer again and again.
  explicit JsonWriter(std::size_t expected_bytes = 0);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view name);
  void text(std::string_view value);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();

  // The finished text as an answer (with the channel's envelope already in front of it);
  // the writer starts afresh.
  Answer answer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
