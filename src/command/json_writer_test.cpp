// The JSON writer of list answers must give the text the registry's JSON values give.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "command/json_writer.hpp"

namespace quorvane {
namespace {

std::string written(std::string_view text) { return '"' + JsonWriter::escaped(text) + '"'; }

std::string dumped(std::string_view text) { return json(std::string(text)).dump(); }

// Every byte that needs escaping, every length of sequence, and each ill-formed sequence,
// at every offset from a run of plain text: long strings are scanned sixteen bytes at a
// time and their tails one byte at a time, and both must treat each byte alike.
TEST(JsonWriter, EscapesAndRepairsTextAsTheJsonValuesDo) {
  std::vector<std::pair<std::string, bool>> pieces;  // bytes, valid UTF-8
  for (int c = 0; c < 0x20; ++c) pieces.emplace_back(std::string(1, static_cast<char>(c)), true);
  for (const char* valid : {"\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}) {
    pieces.emplace_back(valid, true);
  }
  for (const char* invalid : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xf0\x9f\x98"}) {
    pieces.emplace_back(invalid, false);
  }
  for (const auto& [piece, valid] : pieces) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      for (const std::string& text : {std::string(offset, 'a') + piece, std::string(offset, 'a') + piece + "tail of text"}) {
        const std::string expected = valid ? dumped(text) : dumped(utf8_lossy(text));
        ASSERT_EQ(written(text), expected) << "piece " << json(utf8_lossy(piece)).dump() << " at " << offset;
      }
    }
  }
}

TEST(JsonWriter, WritesRowsWithTheirSeparatorsAndTheEnvelope) {
  JsonWriter w;
  w.begin_array();
  for (int i = 0; i < 2; ++i) {
    w.begin_object();
    w.key("id"), w.text("m" + std::to_string(i));
    w.key("n"), w.integer(i == 0 ? INT64_MIN : INT64_MAX);
    w.key("flag"), w.boolean(i == 0);
    w.key("none"), w.null();
    w.key("list");
    w.begin_array();
    w.end_array();
    w.key("inner");
    w.begin_object();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  const json expected = json::parse(
      R"([{"id":"m0","n":-9223372036854775808,"flag":true,"none":null,"list":[],"inner":{}},)"
      R"({"id":"m1","n":9223372036854775807,"flag":false,"none":null,"list":[],"inner":{}}])");
  EXPECT_EQ(w.answer().encoded(), R"({"ok":)" + expected.dump() + "}");
  // The writer starts afresh after an answer.
  w.begin_array();
  w.integer(1);
  w.end_array();
  EXPECT_EQ(w.answer().encoded(), R"({"ok":[1]})");
}

}  // namespace
}  // namespace quorvane
