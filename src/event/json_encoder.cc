#include "event/json_encoder.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"

namespace event {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Room for a typical heartbeat line, so most encodings allocate once.
constexpr size_t kInitialCapacity = 1024;

// The output text. Appends without the per-call overhead of std::string:
// the string is grown ahead of the writes and cut to length at the end.
class Buffer {
 public:
  explicit Buffer(size_t capacity) { text_.resize(capacity); }

  Buffer& operator+=(char c) {
    Ensure(1);
    text_[size_++] = c;
    return *this;
  }
  Buffer& operator+=(std::string_view piece) {
    append(piece.data(), piece.size());
    return *this;
  }
  void append(const char* data, size_t length) {
    Ensure(length);
    std::memcpy(text_.data() + size_, data, length);
    size_ += length;
  }
  void append(const char* begin, const char* end) {
    append(begin, static_cast<size_t>(end - begin));
  }
  void append(size_t count, char c) {
    Ensure(count);
    std::memset(text_.data() + size_, c, count);
    size_ += count;
  }

  std::string Take() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  void Ensure(size_t length) {
    if (size_ + length > text_.size()) [[unlikely]]
      Grow(length);
  }
  // Kept out of line so that the common path of every append stays small
  // enough to be inlined.
  [[gnu::noinline]] void Grow(size_t length) {
    text_.resize(std::max(2 * text_.size(), size_ + length));
  }

  std::string text_;
  size_t size_ = 0;
};

// How each byte of a string value is written: as itself, as an escape, or as
// the lead byte of a multi-byte UTF-8 sequence that must be checked.
enum ByteClass : uint8_t { kPlain, kEscape, kMultiByte };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\') {
      classes[b] = kEscape;
    } else if (b >= 0x80) {
      classes[b] = kMultiByte;
    } else {
      classes[b] = kPlain;
    }
  }
  return classes;
}
constexpr std::array<ByteClass, 256> kByteClasses = makeByteClasses();

void appendEscape(Buffer& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const char escape[] = {
          '\\', 'u', '0', '0', common::kLowerHexDigits[c >> 4], common::kLowerHexDigits[c & 0xF]};
      out.append(escape, sizeof(escape));
    }
  }
}

// True when any of the eight bytes of `word` must be escaped or checked:
// below 0x20, '"', '\\' or 0x80 and above. May report a byte after a true
// hit as well, which only sends the caller to the byte-wise path.
bool needsAttention(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHighs;
  return ((word & kHighs) | below_space | has_zero_byte(word ^ ('"' * kOnes)) |
          has_zero_byte(word ^ ('\\' * kOnes))) != 0;
}

uint64_t wordAt(std::string_view text, size_t offset) {
  uint64_t word;
  std::memcpy(&word, text.data() + offset, sizeof(word));
  return word;
}

// Appends `text` as a quoted JSON string. Returns false, leaving `out` partly
// written, when the text is not well-formed UTF-8.
bool appendQuoted(Buffer& out, std::string_view text) {
  out += '"';
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII, eight bytes at a time; it is most of every heartbeat. The
    // tail is checked as the last eight bytes, overlapping checked ones.
    while (i + 8 <= text.size() && !needsAttention(wordAt(text, i))) i += 8;
    if (i >= text.size()) break;
    if (i + 8 > text.size() && text.size() >= 8 && !needsAttention(wordAt(text, text.size() - 8))) {
      break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (kByteClasses[c]) {
      case kPlain:
        ++i;
        break;
      case kEscape:
        out.append(text.data() + run_start, i - run_start);
        appendEscape(out, c);
        run_start = ++i;
        break;
      case kMultiByte: {
        const size_t length = common::Utf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
        break;
      }
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
  return true;
}

template <typename Integer>
void appendInteger(Buffer& out, Integer value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;
  out.append(buffer, end);
}

template <typename Integer>
void appendQuotedInteger(Buffer& out, Integer value) {
  out += '"';
  appendInteger(out, value);
  out += '"';
}

// Shortest text that reads back to the same value: plain notation when the
// magnitude is zero or in [1e-6, 1e21), exponent notation otherwise ("1e+21",
// "1.5e-7"). The digits are always the shortest round-trip digits; plain
// notation pads them with zeros rather than printing the exact binary value.
template <typename Float>
void appendFloat(Buffer& out, Float value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  // Shortest digits in the form [-]d[.ddd]e(+|-)dd[d].
  char buffer[64];
  const char* const end =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific).ptr;
  const char* const e = static_cast<const char*>(std::memchr(buffer, 'e', end - buffer));
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);

  const Float magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= static_cast<Float>(1e-6) &&
                                        magnitude < static_cast<Float>(1e21));
  if (!plain) {
    out.append(buffer, static_cast<size_t>(e - buffer));
    out += exponent < 0 ? "e-" : "e+";
    appendInteger(out, exponent < 0 ? -exponent : exponent);
    return;
  }

  const char* mantissa = buffer;
  if (*mantissa == '-') out += *mantissa++;
  char digits[32];
  int count = 0;
  for (const char* p = mantissa; p < e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  if (exponent < 0) {  // 0.000ddd
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (count <= exponent + 1) {  // ddd000
    out.append(digits, count);
    out.append(static_cast<size_t>(exponent + 1 - count), '0');
  } else {  // dd.ddd
    out.append(digits, exponent + 1);
    out += '.';
    out.append(digits + exponent + 1, count - exponent - 1);
  }
}

bool isPositiveZero(double value) { return value == 0 && !std::signbit(value); }

common::Status invalidUtf8(const FieldDescriptor* field) {
  return common::Status::Error("proto:\u00a0field " + field->full_name() +
                               " contains invalid UTF-8");
}

common::Status unsupported(const std::string& what) {
  return common::Status::Error("proto:\u00a0" + what + " has no JSON form in this encoder");
}

// Single-pass writer. Besides the buffer it remembers the kind of the last
// token, which decides whether ", " goes before the next one.
class Encoder {
 public:
  Encoder() : out_(kInitialCapacity) {}

  common::Status WriteMessage(const Message& message) {
    const Descriptor* descriptor = message.GetDescriptor();
    if (descriptor->well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
      return unsupported("record " + descriptor->full_name());
    }
    const Reflection* reflection = message.GetReflection();
    Begin(Token::kObjectOpen);
    out_ += '{';
    // field(i) is declaration order, which is the order of the members.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_map() || field->type() == FieldDescriptor::TYPE_BYTES ||
          field->type() == FieldDescriptor::TYPE_GROUP) {
        return unsupported("field " + field->full_name());
      }
      common::Status status = field->is_repeated() ? WriteRepeated(message, reflection, field)
                                                   : WriteSingular(message, reflection, field);
      if (!status.ok()) return status;
    }
    Begin(Token::kObjectClose);
    out_ += '}';
    return {};
  }

  std::string Take() && { return std::move(out_).Take(); }

 private:
  enum class Token { kNone, kName, kScalar, kObjectOpen, kObjectClose, kArrayOpen, kArrayClose };

  // Writes the separator that the last token and the next one call for.
  void Begin(Token next) {
    const bool after_value =
        last_ == Token::kScalar || last_ == Token::kObjectClose || last_ == Token::kArrayClose;
    const bool starts_item = next == Token::kName || next == Token::kScalar ||
                             next == Token::kObjectOpen || next == Token::kArrayOpen;
    if (after_value && starts_item) out_.append(", ", 2);
    last_ = next;
  }

  common::Status WriteName(const FieldDescriptor* field) {
    Begin(Token::kName);
    if (!appendQuoted(out_, field->json_name())) return invalidUtf8(field);
    out_ += ':';
    return {};
  }

  // Writes the member if the field is present. Presence as proto3 defines
  // it: fields with explicit presence (records, one-of members) by their
  // has-bit; others when not at their default, where a double's default is
  // positive zero only. Each value is read once, for the check and the text.
  common::Status WriteSingular(const Message& message, const Reflection* reflection,
                               const FieldDescriptor* field) {
    const bool explicit_presence = field->has_presence();
    if (explicit_presence && !reflection->HasField(message, field)) return {};
    const FieldDescriptor::CppType type = field->cpp_type();
    if (type == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (common::Status status = WriteName(field); !status.ok()) return status;
      return WriteMessage(reflection->GetMessage(message, field));
    }

    const std::string* text = nullptr;
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double real = 0;
    bool is_default = false;
    switch (type) {
      case FieldDescriptor::CPPTYPE_STRING:
        // The reference form avoids copying the text out of the record.
        text = &reflection->GetStringReference(message, field, &scratch_);
        is_default = text->empty();
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        signed_value = reflection->GetInt32(message, field);
        is_default = signed_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        signed_value = reflection->GetInt64(message, field);
        is_default = signed_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        signed_value = reflection->GetEnumValue(message, field);
        is_default = signed_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        unsigned_value = reflection->GetUInt32(message, field);
        is_default = unsigned_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        unsigned_value = reflection->GetUInt64(message, field);
        is_default = unsigned_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        unsigned_value = reflection->GetBool(message, field);
        is_default = unsigned_value == 0;
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        real = reflection->GetDouble(message, field);
        is_default = isPositiveZero(real);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        real = reflection->GetFloat(message, field);
        is_default = isPositiveZero(real);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // handled above
    }
    if (is_default && !explicit_presence) return {};

    if (common::Status status = WriteName(field); !status.ok()) return status;
    Begin(Token::kScalar);
    switch (type) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (!appendQuoted(out_, *text)) return invalidUtf8(field);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        appendInteger(out_, signed_value);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        appendInteger(out_, unsigned_value);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        appendQuotedInteger(out_, signed_value);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        appendQuotedInteger(out_, unsigned_value);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        AppendEnum(field, static_cast<int>(signed_value));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += unsigned_value != 0 ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        appendFloat(out_, real);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        appendFloat(out_, static_cast<float>(real));  // exact: it was a float
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // handled above
    }
    return {};
  }

  common::Status WriteRepeated(const Message& message, const Reflection* reflection,
                               const FieldDescriptor* field) {
    const int size = reflection->FieldSize(message, field);
    if (size == 0) return {};
    if (common::Status status = WriteName(field); !status.ok()) return status;
    Begin(Token::kArrayOpen);
    out_ += '[';
    for (int i = 0; i < size; ++i) {
      if (common::Status status = WriteElement(message, reflection, field, i); !status.ok()) {
        return status;
      }
    }
    Begin(Token::kArrayClose);
    out_ += ']';
    return {};
  }

  common::Status WriteElement(const Message& message, const Reflection* reflection,
                              const FieldDescriptor* field, int index) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return WriteMessage(reflection->GetRepeatedMessage(message, field, index));
    }
    Begin(Token::kScalar);
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string& text =
            reflection->GetRepeatedStringReference(message, field, index, &scratch_);
        if (!appendQuoted(out_, text)) return invalidUtf8(field);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32:
        appendInteger(out_, reflection->GetRepeatedInt32(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        appendInteger(out_, reflection->GetRepeatedUInt32(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        appendQuotedInteger(out_, reflection->GetRepeatedInt64(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        appendQuotedInteger(out_, reflection->GetRepeatedUInt64(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        appendFloat(out_, reflection->GetRepeatedDouble(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        appendFloat(out_, reflection->GetRepeatedFloat(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += reflection->GetRepeatedBool(message, field, index) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        AppendEnum(field, reflection->GetRepeatedEnumValue(message, field, index));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // handled above
    }
    return {};
  }

  // A number with a row is written as the row's name; any other number bare.
  void AppendEnum(const FieldDescriptor* field, int number) {
    const EnumValueDescriptor* row = field->enum_type()->FindValueByNumber(number);
    if (row == nullptr) {
      appendInteger(out_, number);
    } else {
      appendQuoted(out_, row->name());  // row names are identifiers: always valid
    }
  }

  Buffer out_;
  Token last_ = Token::kNone;
  // Backing store that string reads may need; generated records never use it.
  std::string scratch_;
};

}  // namespace

common::Result<std::string> EncodeJson(const Message& message) {
  Encoder encoder;
  if (common::Status status = encoder.WriteMessage(message); !status.ok()) return status;
  return std::move(encoder).Take();
}

}  // namespace event
