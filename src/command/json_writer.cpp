#include "command/json_writer.hpp"

// Every x86-64 processor has SSE2: strings are scanned 16 bytes at a time for characters
// that need escaping.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/utf8.hpp"

namespace quorvane {

struct JsonWriter::Impl {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
};

JsonWriter::JsonWriter() : impl_(std::make_unique<Impl>()) {}
JsonWriter::~JsonWriter() = default;

void JsonWriter::begin_array() { impl_->writer.StartArray(); }
void JsonWriter::end_array() { impl_->writer.EndArray(); }
void JsonWriter::begin_object() { impl_->writer.StartObject(); }
void JsonWriter::end_object() { impl_->writer.EndObject(); }
void JsonWriter::key(std::string_view name) {
  impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

void JsonWriter::text(std::string_view value) {
  // Stored text is not always valid UTF-8 (it came from peers); it is repaired rather
  // than failing the answer.
  if (is_valid_utf8(value)) {
    impl_->writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  } else {
    const std::string repaired = utf8_lossy(value);
    impl_->writer.String(repaired.data(), static_cast<rapidjson::SizeType>(repaired.size()));
  }
}

void JsonWriter::integer(std::int64_t value) { impl_->writer.Int64(value); }
void JsonWriter::boolean(bool value) { impl_->writer.Bool(value); }
void JsonWriter::null() { impl_->writer.Null(); }

Answer JsonWriter::answer() {
  Answer out = Answer::written(std::string(impl_->buffer.GetString(), impl_->buffer.GetSize()));
  impl_->buffer.Clear();
  impl_->writer.Reset(impl_->buffer);
  return out;
}

json Answer::to_json() && {
  if (!written_) return std::move(value_);
  return json::parse(text_);
}

void Answer::append_to(std::string& out) const {
  if (written_) {
    out += text_;
  } else {
    out += value_.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace quorvane
