/*
 * Converts between a flat byte string and a list of records; decoding has no failure path, so any
 * input yields a record list. Each record opens with a head byte, connection in the low two bits
 * and kind above; data records add a little-endian 16-bit length and payload.
 */
#include "discovery_stream.hpp"

#include <algorithm>

namespace quorvane::fuzzing {

std::vector<StreamRecord> parse_stream(std::span<const std::uint8_t> input) {
  std::vector<StreamRecord> records;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::uint8_t head = input[at++];
    StreamRecord r;
    r.connection = head & 3u;
    r.kind = static_cast<StreamRecord::Kind>((head >> 2) % 3);
    if (r.kind == StreamRecord::Kind::data) {
      std::size_t length = 0;
      if (at < input.size()) length = input[at++];
      if (at < input.size()) length |= static_cast<std::size_t>(input[at++]) << 8;
      // A length past the end is cut to what remains: 01 05 00 61 gives connection 1 one byte.
      length = std::min(length, input.size() - at);
      r.bytes.assign(reinterpret_cast<const char*>(input.data() + at), length);
      at += length;
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::string encode_stream(const std::vector<StreamRecord>& records) {
  std::string out;
  for (const StreamRecord& r : records) {
    if (r.kind != StreamRecord::Kind::data) {
      out.push_back(static_cast<char>((static_cast<unsigned>(r.kind) << 2) | (r.connection & 3u)));
      continue;
    }
    // Longer sends become several records of the same connection.
    std::size_t at = 0;
    // Runs once even for empty bytes, so an empty data record is kept; 70000 bytes split into
    // 65535 and 4465.
    do {
      const std::size_t length = std::min<std::size_t>(r.bytes.size() - at, 0xffff);
      // The kind bits stay zero, which parse_stream reads back as data only while that enumerator
      // is 0.
      out.push_back(static_cast<char>(r.connection & 3u));
      out.push_back(static_cast<char>(length & 0xff));
      out.push_back(static_cast<char>(length >> 8));
      out.append(r.bytes, at, length);
      at += length;
    } while (at < r.bytes.size());
  }
  return out;
}

}  // namespace quorvane::fuzzing
