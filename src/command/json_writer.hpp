// A fast writer of JSON text for answers built straight from database rows. The output
// is the text the registry's JSON values would give: compact, strings escaped the same
// way, and bytes that are not UTF-8 replaced by U+FFFD.
#pragma once

#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "command/answer.hpp"

namespace quorvane {

class JsonWriter {
 public:
  // `expected_bytes`: room reserved for the text up front, so that a long answer whose
  // size is known roughly is written without growing its buffer again and again.
  explicit JsonWriter(std::size_t expected_bytes = 0) { start(expected_bytes); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // `name` is a key written by this code, a plain name that needs no escaping: it is
  // written as it stands.
  void key(std::string_view name) {
    assert(needs_no_escaping(name));
    char* p = room(name.size() + 4);
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    pos_ = p;
    need_comma_ = false;
  }
  void text(std::string_view value) {
    // Escaping makes a byte at most six ("\u001f"); U+FFFD (three) replaces at least one.
    char* p = room(6 * value.size() + 3);
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    p = write_escaped(p, value);
    *p++ = '"';
    pos_ = p;
    need_comma_ = true;
  }
  void integer(std::int64_t value) {
    char* p = room(21);  // a comma, a sign and 19 digits
    if (need_comma_) *p++ = ',';
    pos_ = std::to_chars(p, p + 20, value).ptr;
    need_comma_ = true;
  }
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  void null() { raw("null"); }

  // The finished text as an answer (with the channel's envelope already in front of it);
  // the writer starts afresh.
  Answer answer();

  // A string's escaped form, quotes left out, as `text` writes it.
  static std::string escaped(std::string_view value);

 private:
  // Writes the escaped bytes from `out`, which has room for six per byte; answers the end.
  static char* write_escaped(char* out, std::string_view value);

  void start(std::size_t expected_bytes);
  // At least `bytes` of room from the write position on; answers the position.
  char* room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - pos_) < bytes) grow(bytes);
    return pos_;
  }
  void grow(std::size_t bytes);
  void open(char bracket) {
    char* p = room(2);
    if (need_comma_) *p++ = ',';
    *p++ = bracket;
    pos_ = p;
    need_comma_ = false;
  }
  void close(char bracket) {
    *room(1) = bracket;
    ++pos_;
    need_comma_ = true;
  }
  void raw(std::string_view value) {
    char* p = room(value.size() + 1);
    if (need_comma_) *p++ = ',';
    std::memcpy(p, value.data(), value.size());
    pos_ = p + value.size();
    need_comma_ = true;
  }
  static bool needs_no_escaping(std::string_view name) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '\\') {
        return false;
      }
    }
    return true;
  }

  // The text is written into the string's own bytes: its size is the room made so far,
  // and the bytes from pos_ to end_ are room not yet written.
  std::string out_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  // A value was written at this level: the next key or value is preceded by a comma.
  bool need_comma_ = false;
};

}  // namespace quorvane
