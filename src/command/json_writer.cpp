#include "command/json_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether the byte ends a run that is copied as it stands: a control character, a quote,
// a backslash, or the first byte of a multi-byte sequence (checked before it is copied).
inline bool is_special(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

// The index of the first special byte at or after `i`, or `size`.
inline std::size_t next_special(const char* p, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= size; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison: bytes from 0x80 up are negative, so "below a space" finds
    // the control characters and the bytes of multi-byte sequences at once.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(s, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < size && !is_special(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

char* write_control(char* out, unsigned char c) {
  char escape = 0;
  switch (c) {
    case '"': escape = '"'; break;
    case '\\': escape = '\\'; break;
    case '\b': escape = 'b'; break;
    case '\f': escape = 'f'; break;
    case '\n': escape = 'n'; break;
    case '\r': escape = 'r'; break;
    case '\t': escape = 't'; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, escaped, sizeof escaped);
      return out + sizeof escaped;
    }
  }
  out[0] = '\\';
  out[1] = escape;
  return out + 2;
}

}  // namespace

// Runs of bytes that need no escaping, well-formed multi-byte sequences included, are
// copied in one piece; each ill-formed sequence becomes one U+FFFD, as utf8_lossy has it
// (stored text is not always valid UTF-8: it came from peers).
char* JsonWriter::write_escaped(char* out, std::string_view value) {
  const char* p = value.data();
  const std::size_t size = value.size();
  std::size_t run = 0;  // start of the bytes not copied yet
  std::size_t i = 0;
  auto copy_run = [&](std::size_t until) {
    std::memcpy(out, p + run, until - run);
    out += until - run;
  };
  while (true) {
    i = next_special(p, i, size);
    if (i == size) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      const char32_t code_point = decode_utf8(value, i);
      const bool replaced = code_point == kReplacementCharacter &&
                            std::string_view(p + start, i - start) != kReplacement;
      if (!replaced) continue;  // well formed: stays in the run
      copy_run(start);
      std::memcpy(out, kReplacement.data(), kReplacement.size());
      out += kReplacement.size();
    } else {
      copy_run(i);
      out = write_control(out, c);
      ++i;
    }
    run = i;
  }
  copy_run(size);
  return out;
}

std::string JsonWriter::escaped(std::string_view value) {
  std::string out(6 * value.size(), '\0');
  out.resize(static_cast<std::size_t>(write_escaped(out.data(), value) - out.data()));
  return out;
}

namespace {

// Long answers are written into memory touched for the first time: asking for huge pages
// where the system has them makes that a few faults instead of one per 4 KiB page, which
// cost more than writing the text itself. A hint only; it may be refused.
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

void advise_huge_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePagesFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Makes `out` `size` bytes long, its first `used` bytes kept.
void make_room(std::string& out, std::size_t used, std::size_t size) {
  std::string room;
  room.reserve(size);
  advise_huge_pages(room.data(), size);
  room.append(out.data(), used);
  room.resize(size);
  out = std::move(room);
}

}  // namespace

// The channel's envelope goes in front of the value, so the answer text is sent as it
// is: room for the envelope, its closing brace and a frame id is reserved with the value's.
void JsonWriter::start(std::size_t expected_bytes) {
  make_room(out_, 0, kOkEnvelope.size() + expected_bytes + 32);
  std::memcpy(out_.data(), kOkEnvelope.data(), kOkEnvelope.size());
  pos_ = out_.data() + kOkEnvelope.size();
  end_ = out_.data() + out_.size();
  need_comma_ = false;
}

// The room at least doubles, so a long answer is copied a few times at most; once it is
// long enough for huge pages (an answer whose size was not known, such as the first
// history load), it grows fourfold: each step copies the text and fills the new room.
void JsonWriter::grow(std::size_t bytes) {
  const std::size_t used = static_cast<std::size_t>(pos_ - out_.data());
  const std::size_t factor = out_.size() >= kHugePagesFrom ? 4 : 2;
  make_room(out_, used, std::max(factor * out_.size(), used + bytes + 32));
  pos_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

Answer JsonWriter::answer() {
  out_.resize(static_cast<std::size_t>(pos_ - out_.data()));
  Answer out = Answer::enveloped(std::exchange(out_, std::string()));
  start(0);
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
