#include "command/json_writer.hpp"

// Every x86-64 processor has SSE2: strings are scanned 16 bytes at a time for characters
// that need escaping.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/writer.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace quorvane {

// The writer's output: a std::string that becomes the answer without being copied. It
// grows by doubling, or not at all when the expected size was reserved up front.
class TextOut {
 public:
  using Ch = char;

  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  void make_room(std::size_t bytes) {
    const std::size_t needed = text_.size() + bytes;
    if (needed > text_.capacity()) text_.reserve(std::max(needed, text_.capacity() * 2));
  }
  void Put(char c) { text_.push_back(c); }
  void Flush() {}
  char* PushUnsafe(std::size_t bytes) {
    const std::size_t at = text_.size();
    text_.resize(at + bytes);
    return text_.data() + at;
  }
  void append(std::string_view bytes) { text_.append(bytes); }
  std::string take() { return std::exchange(text_, std::string()); }

 private:
  std::string text_;
};

}  // namespace quorvane

RAPIDJSON_NAMESPACE_BEGIN

template <>
inline void PutReserve(quorvane::TextOut& out, size_t count) {
  out.make_room(count);
}

template <>
inline void PutUnsafe(quorvane::TextOut& out, char c) {
  out.Put(c);
}

#if defined(RAPIDJSON_SSE2)
// Unescaped runs of a string are copied 16 bytes at a time, as rapidjson does for its own
// string buffer.
template <>
inline bool Writer<quorvane::TextOut>::ScanWriteUnescapedString(StringStream& is, size_t length) {
  if (length < 16) return RAPIDJSON_LIKELY(is.Tell() < length);
  if (!RAPIDJSON_LIKELY(is.Tell() < length)) return false;

  const char* p = is.src_;
  const char* end = is.head_ + length;
  const char* next_aligned = reinterpret_cast<const char*>((reinterpret_cast<size_t>(p) + 15) & ~size_t{15});
  const char* end_aligned = reinterpret_cast<const char*>(reinterpret_cast<size_t>(end) & ~size_t{15});
  if (next_aligned > end) return true;

  while (p != next_aligned) {
    if (*p < 0x20 || *p == '"' || *p == '\\') {
      is.src_ = p;
      return RAPIDJSON_LIKELY(is.Tell() < length);
    }
    os_->Put(*p++);
  }

  const __m128i dq = _mm_set1_epi8('"');
  const __m128i bs = _mm_set1_epi8('\\');
  const __m128i sp = _mm_set1_epi8(0x19);
  for (; p != end_aligned; p += 16) {
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i t1 = _mm_cmpeq_epi8(s, dq);
    const __m128i t2 = _mm_cmpeq_epi8(s, bs);
    const __m128i t3 = _mm_cmpeq_epi8(_mm_max_epu8(s, sp), sp);  // s < 0x20 <=> max(s, 0x19) == 0x19
    const __m128i x = _mm_or_si128(_mm_or_si128(t1, t2), t3);
    const unsigned r = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (RAPIDJSON_UNLIKELY(r != 0)) {
      const size_t len = static_cast<size_t>(__builtin_ctz(r));
      char* q = os_->PushUnsafe(len);
      for (size_t i = 0; i < len; i++) q[i] = p[i];
      p += len;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(os_->PushUnsafe(16)), s);
  }
  is.src_ = p;
  return RAPIDJSON_LIKELY(is.Tell() < length);
}
#endif

RAPIDJSON_NAMESPACE_END

namespace quorvane {

struct JsonWriter::Impl {
  TextOut out;
  rapidjson::Writer<TextOut> writer{out};

  // The channel's envelope goes in front of the value, so the answer text is sent as it
  // is: room for the envelope, its closing brace and a frame id is reserved with the
  // value's.
  void start(std::size_t expected_bytes) {
    out.reserve(kOkEnvelope.size() + expected_bytes + 32);
    out.append(kOkEnvelope);
  }
};

JsonWriter::JsonWriter(std::size_t expected_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->start(expected_bytes);
}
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
  Answer out = Answer::enveloped(impl_->out.take());
  impl_->writer.Reset(impl_->out);
  impl_->start(0);
  return out;
}

json Answer::to_json() && {
  if (!written_) return std::move(value_);
  return json::parse(std::string_view(text_).substr(value_start_));
}

void Answer::append_to(std::string& out) const {
  if (written_) {
    out.append(text_, value_start_, std::string::npos);
  } else {
    out += value_.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::string Answer::encoded() && {
  if (written_ && value_start_ == kOkEnvelope.size()) {
    // The envelope is already in front of the value: close it and hand the text over.
    text_ += '}';
    // Room reserved from an estimate that proved far too large is given back.
    if (text_.capacity() > 2 * text_.size() + 65536) text_.shrink_to_fit();
    return std::move(text_);
  }
  std::string out;
  if (written_) out.reserve(kOkEnvelope.size() + text_.size() - value_start_ + 1);
  out += kOkEnvelope;
  append_to(out);
  out += '}';
  return out;
}

}  // namespace quorvane
