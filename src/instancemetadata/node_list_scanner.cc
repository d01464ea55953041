/*
 * Scans a node list in JSON, piece by piece, for the first node whose first address equals the
 * wanted one, and takes one label from it. Feed calls Step until the piece is used up, and all
 * progress lives in members, so a piece may end anywhere, even inside an escape or a number. Each
 * open container is a frame on a stack with a role that says what it means in the list. KeyRole
 * and ElementRole derive a value's role from its parent, CheckType refuses a wrong type, and
 * fields outside the known paths are checked for syntax alone. Address and label are gathered per
 * node and compared in EndNode once the node closes. The first error is final and is returned from
 * then on.
 */
#include "instancemetadata/node_list_scanner.h"

#include <cstddef>
#include <utility>

#include "common/strings.h"

namespace instancemetadata {
namespace {

// Deeper documents are refused rather than grown without bound.
constexpr size_t kMaxDepth = 10000;
// The longest field name the scanner looks for ("addresses").
constexpr size_t kLongestFieldName = 9;
// Stands in for whatever can't be decoded; as UTF-8 it is ef bf bd.
constexpr uint32_t kReplacementRune = 0xFFFD;

// The four characters JSON allows as white space. The library's isspace would also accept vertical
// tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for anything that is not a hex digit; 'B' gives 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the shortest encoding. U+00E9 takes two bytes: 0xC0 | 3 is c3 and 0x80 | 0x29 is a9.
// Callers pass no surrogate halves and nothing beyond U+10FFFF, so neither is checked.
void EncodeUtf8(uint32_t rune, std::string& out) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    // U+1F600 comes out as f0 9f 98 80.
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t ValidSequenceLength(std::string_view text) {
  // The text must not be empty, since byte 0 is read unchecked. The cast matters where char is
  // signed: bytes from 0x80 up would compare as negative.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Checks the bound as well, so a sequence cut off by the end of the text counts as invalid.
  auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // c0 and c1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate half
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte and by leads that begin no valid sequence: c0, c1 and f5
  // to ff.
  return 0;
}

// Enough for the type names used here: "an array", "an object", but "a string".
const char* TypeArticle(const char* type) { return type[0] == 'a' || type[0] == 'o' ? "an" : "a"; }

}  // namespace

// Copies valid sequences as they are and swaps each byte that starts none for the replacement
// character, so "a" followed by ff and c3 becomes "a" and two replacements.
std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // A first guess at the size; a replaced byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = ValidSequenceLength(text);
    if (n == 0) {
      EncodeUtf8(kReplacementRune, out);
      // Skips a single byte, so a valid character right after a broken one survives.
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

NodeListScanner::NodeListScanner(std::string instance_ip, std::string label_key)
    : instance_ip_(std::move(instance_ip)), label_key_(std::move(label_key)) {}

// Returns an error as soon as one is met and repeats it on later calls. Once the node is found,
// the rest of the piece and all later pieces are dropped unread.
common::Status NodeListScanner::Feed(std::string_view piece) {
  if (state_ == State::kFailed) return status_;
  while (!piece.empty() && !found_) {
    // Step may use 0 bytes, but then it has changed the state, so the next round gets further with
    // the same byte.
    size_t used = Step(piece);
    // Must come before the count: a failed step has already put its message together, and its
    // return value means nothing.
    if (state_ == State::kFailed) return status_;
    offset_ += used;
    piece.remove_prefix(used);
  }
  return common::Status();
}

common::Status NodeListScanner::Finish() {
  // A root value must be an object or null, so a complete document always leaves the state at
  // kTrailing. Any other state means the text stopped early, unless the match came first.
  if (state_ == State::kFailed || found_ || state_ == State::kTrailing) return status_;
  Fail(common::StringPrintf("decoding the node list: unexpected end of the answer after %llu bytes",
                            static_cast<unsigned long long>(offset_)));
  return status_;
}

// Uses up some bytes from the front of a non-empty piece and returns how many. States inside a
// token go first, because white space is content in a string and ends a number.
size_t NodeListScanner::Step(std::string_view in) {
  switch (state_) {
    case State::kString:
      return ScanString(in);
    case State::kStringEscape:
      return ScanEscape(in[0]);
    case State::kStringHex:
      return ScanHex(in[0]);
    case State::kNumber:
      return ScanNumber(in);
    case State::kLiteral:
      return ScanLiteral(in);
    case State::kFailed:
      return 0;
    default:
      break;
  }
  // The structural states skip white space first.
  size_t spaces = 0;
  while (spaces < in.size() && IsSpace(in[spaces])) ++spaces;
  // Returned as a step of its own, so that offset_ points exactly at the next character if that
  // one is refused.
  if (spaces > 0) return spaces;
  char c = in[0];
  switch (state_) {
    // Entered just after an opening bracket. After a comma the state is kValue, where a closing
    // bracket is refused, so [] passes and [1,] does not.
    case State::kValueOrClose:
      if (c == ']') {
        CloseContainer();
        return 1;
      }
      return BeginValue(c);
    case State::kValue:
      return BeginValue(c);
    // The same split for objects: {} passes, while {"a":1,} fails because a comma leads to kKey.
    case State::kKeyOrClose:
      if (c == '}') {
        CloseContainer();
        return 1;
      }
      [[fallthrough]];
    case State::kKey:
      // Every break out of this switch ends in FailUnexpected below.
      if (c != '"') break;
      BeginKey();
      return 1;
    case State::kColon:
      if (c != ':') break;
      state_ = State::kValue;
      return 1;
    case State::kAfterValue: {
      // The stack can't be empty here, as ValueDone picks this state only while a container is
      // open.
      bool in_object = stack_.back().is_object;
      if (c == ',') {
        state_ = in_object ? State::kKey : State::kValue;
        return 1;
      }
      if (c != (in_object ? '}' : ']')) break;
      CloseContainer();
      return 1;
    }
    // After the document nothing but white space may follow.
    default:  // kTrailing
      break;
  }
  FailUnexpected(c);
  return 0;
}

// Finds out what the value means, checks its type and picks the state that reads it. Numbers and
// keywords return 0, so their first character is read again by the scanner for that token.
size_t NodeListScanner::BeginValue(char c) {
  Role role = Role::kRoot;
  if (!stack_.empty()) {
    // Inside an object the key just read has set the role. Inside an array ElementRole counts the
    // element, so this may run only once per value.
    role = stack_.back().is_object ? pending_role_ : ElementRole(stack_.back());
  }
  switch (c) {
    case '{':
      // Returning 1 after a failure does no harm, because Feed looks at the state before it uses
      // the count.
      if (CheckType(role, "object")) OpenContainer(role, /*is_object=*/true);
      return 1;
    case '[':
      if (CheckType(role, "array")) OpenContainer(role, /*is_object=*/false);
      return 1;
    case '"':
      if (!CheckType(role, "string")) return 0;
      value_role_ = role;
      string_is_key_ = false;
      // Only these two strings are kept; the others are merely checked for syntax.
      capture_ = role == Role::kAddressText || role == Role::kLabelText;
      capture_limit_ = SIZE_MAX;
      StartString();
      return 1;
    case 't':
    case 'f':
      // No known field wants a boolean, so this passes for ignored values alone.
      if (!CheckType(role, "boolean")) return 0;
      literal_ = c == 't' ? "true" : "false";
      value_role_ = role;
      state_ = State::kLiteral;
      return 0;
    // No type check here: null is accepted in any place and OnNull decides what it means there.
    case 'n':
      literal_ = "null";
      value_role_ = role;
      state_ = State::kLiteral;
      return 0;
    default:
      if (c == '-' || IsDigit(c)) {
        if (!CheckType(role, "number")) return 0;
        number_part_ = NumberPart::kStart;
        value_role_ = role;
        state_ = State::kNumber;
        return 0;
      }
      FailUnexpected(c);
      return 0;
  }
}

// Keys are gathered only in objects with a known role, and only up to the longest name that could
// matter. In a status object "conditions" has 10 bytes, one over the limit of 9, so it can't be
// one of the names and is dropped.
void NodeListScanner::BeginKey() {
  Role object_role = stack_.back().role;
  string_is_key_ = true;
  capture_ = object_role != Role::kOther;
  capture_limit_ = object_role == Role::kLabels ? label_key_.size() : kLongestFieldName;
  StartString();
}

void NodeListScanner::StartString() {
  // Keys and values share this buffer. The meaning of the last key survives in pending_role_.
  text_.clear();
  capture_overflow_ = false;
  high_surrogate_ = 0;
  state_ = State::kString;
}

size_t NodeListScanner::ScanString(std::string_view in) {
  size_t run = 0;
  while (run < in.size()) {
    // Unsigned, or bytes of a multi-byte character would look smaller than 0x20 where char is
    // signed.
    unsigned char c = static_cast<unsigned char>(in[run]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++run;
  }
  if (run > 0) {
    // Plain bytes are handed over as one run, and the character that ended the run is left for the
    // next step.
    AppendText(in.substr(0, run));
    return run;
  }
  char c = in[0];
  // A waiting high surrogate is not written yet, since this escape may bring its other half.
  if (c == '\\') {
    state_ = State::kStringEscape;
    return 1;
  }
  if (c == '"') {
    // The string ends, so a waiting high half can't be completed any more and must be written
    // before the text is used.
    FlushHighSurrogate();
    EndString();
    return 1;
  }
  Fail(common::StringPrintf(
      "decoding the node list: invalid control character %s in a string at byte %llu",
      common::Quote(std::string_view(&c, 1)).c_str(), static_cast<unsigned long long>(offset_)));
  return 0;
}

// Takes the one character after the backslash, so an escape may be split between two pieces.
size_t NodeListScanner::ScanEscape(char c) {
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      // Four hex digits follow and are added up by ScanHex, one per step.
      hex_value_ = 0;
      hex_digits_ = 0;
      state_ = State::kStringHex;
      return 1;
    default:
      Fail(
          common::StringPrintf("decoding the node list: invalid escape %s in a string at byte %llu",
                               common::Quote(std::string_view(&c, 1)).c_str(),
                               static_cast<unsigned long long>(offset_)));
      return 0;
  }
  AppendText(std::string_view(&plain, 1));
  state_ = State::kString;
  return 1;
}

// Collects four digits and then turns the value into text. A character beyond U+FFFF comes as two
// such escapes, so the first half waits in high_surrogate_ until the next part of the string shows
// whether the second follows.
size_t NodeListScanner::ScanHex(char c) {
  int digit = HexDigit(c);
  if (digit < 0) {
    FailUnexpected(c);
    return 0;
  }
  hex_value_ = hex_value_ * 16 + static_cast<uint32_t>(digit);
  if (++hex_digits_ < 4) return 1;
  state_ = State::kString;
  uint32_t rune = hex_value_;
  bool low_half = rune >= 0xDC00 && rune <= 0xDFFF;
  if (high_surrogate_ != 0 && low_half) {
    uint32_t pair = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (rune - 0xDC00);
    // Cleared before the append, which would otherwise write a replacement character for the half
    // just used.
    high_surrogate_ = 0;
    AppendRune(pair);
  } else if (rune >= 0xD800 && rune <= 0xDBFF) {
    // Two high halves in a row: the earlier one is written as a replacement and the new one waits.
    FlushHighSurrogate();
    high_surrogate_ = rune;
  } else {
    // A lone low half reads as the replacement character.
    AppendRune(low_half ? kReplacementRune : rune);
  }
  return 1;
}

// Checks the number grammar without computing a value; number_part_ remembers the position between
// pieces. In the switch, `continue` accepts the character, and `break` leads to the error below.
size_t NodeListScanner::ScanNumber(std::string_view in) {
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    bool digit = IsDigit(c);
    bool exponent = c == 'e' || c == 'E';
    switch (number_part_) {
      case NumberPart::kStart:
        // BeginValue let through only a minus sign or a digit, so anything but '-' and '0' is 1 to
        // 9.
        number_part_ = c == '-'   ? NumberPart::kSign
                       : c == '0' ? NumberPart::kZero
                                  : NumberPart::kInteger;
        continue;
      case NumberPart::kSign:
        if (!digit) break;
        number_part_ = c == '0' ? NumberPart::kZero : NumberPart::kInteger;
        continue;
      case NumberPart::kZero:
      case NumberPart::kInteger:
        // No digit may follow a leading zero. In 01 the number ends after the 0, and the 1 is then
        // refused where a comma or a closing brace belongs.
        if (digit && number_part_ == NumberPart::kInteger) continue;
        if (c == '.') {
          number_part_ = NumberPart::kDot;
          continue;
        }
        if (exponent) {
          number_part_ = NumberPart::kExponent;
          continue;
        }
        ValueDone();
        // A number has no end mark, so it ends at the first character that can't belong to it.
        // That one is not counted and is read again as structure.
        return i;
      case NumberPart::kDot:
        if (!digit) break;
        number_part_ = NumberPart::kFraction;
        continue;
      case NumberPart::kFraction:
        if (digit) continue;
        if (exponent) {
          number_part_ = NumberPart::kExponent;
          continue;
        }
        ValueDone();
        return i;
      case NumberPart::kExponent:
        if (c == '+' || c == '-') {
          number_part_ = NumberPart::kExponentSign;
          continue;
        }
        [[fallthrough]];
      case NumberPart::kExponentSign:
        if (!digit) break;
        number_part_ = NumberPart::kExponentDigits;
        continue;
      case NumberPart::kExponentDigits:
        if (digit) continue;
        ValueDone();
        return i;
    }
    // A part that needs a digit got something else.
    offset_ += i;
    FailUnexpected(c);
    return 0;
  }
  // The piece ran out inside the number, which goes on with the next piece: "12" and then "3,"
  // read as 123.
  return i;
}

// literal_ points at the next letter expected and moves along as letters match, so "nu" in one
// piece and "ll" in the next still work.
size_t NodeListScanner::ScanLiteral(std::string_view in) {
  size_t i = 0;
  while (*literal_ != '\0' && i < in.size()) {
    if (in[i] != *literal_) {
      // The letters matched in this step are not in offset_ yet; adding them makes the message
      // name the wrong letter and not the start of the step.
      offset_ += i;
      FailUnexpected(in[i]);
      return 0;
    }
    ++literal_;
    ++i;
  }
  if (*literal_ == '\0') {
    // Of the three keywords only null ends in l.
    if (literal_[-1] == 'l') OnNull(value_role_);
    ValueDone();
  }
  return i;
}

void NodeListScanner::AppendText(std::string_view text) {
  // Any text after a lone high half settles that it has no partner, so its replacement goes in
  // first, keeping the order.
  FlushHighSurrogate();
  if (!capture_ || capture_overflow_) return;
  // The kept text never exceeds the limit, so the subtraction can't wrap, whereas a sum could when
  // the limit is SIZE_MAX.
  if (text.size() > capture_limit_ - text_.size()) {
    // Stays set until the next string. Otherwise a later short run could still be added and make
    // an overlong key look like a known one.
    capture_overflow_ = true;
    return;
  }
  text_.append(text);
}

void NodeListScanner::AppendRune(uint32_t rune) {
  std::string encoded;
  EncodeUtf8(rune, encoded);
  AppendText(encoded);
}

void NodeListScanner::FlushHighSurrogate() {
  if (high_surrogate_ == 0) return;
  // A high half not followed by its low half reads as the replacement
  // character, as the API's own clients read it.
  high_surrogate_ = 0;
  // This goes through AppendText, which calls back here; the zero set above ends that loop.
  AppendRune(kReplacementRune);
}

void NodeListScanner::EndString() {
  if (string_is_key_) {
    // A key not gathered in full can't be a known name.
    bool known = capture_ && !capture_overflow_;
    pending_role_ = known ? KeyRole(stack_.back().role, text_) : Role::kOther;
    state_ = State::kColon;
    return;
  }
  // Repaired here and not per piece, since a piece may end in the middle of a valid character.
  if (value_role_ == Role::kAddressText) node_address_ = ToValidUtf8(text_);
  if (value_role_ == Role::kLabelText) node_label_ = ToValidUtf8(text_);
  ValueDone();
}

// Enters a container after clearing what an earlier node or list may have left in the node fields.
void NodeListScanner::OpenContainer(Role role, bool is_object) {
  if (stack_.size() >= kMaxDepth) {
    Fail(common::StringPrintf("decoding the node list: nesting deeper than %zu levels at byte %llu",
                              kMaxDepth, static_cast<unsigned long long>(offset_)));
    return;
  }
  switch (role) {
    case Role::kNode:
      node_has_address_ = false;
      node_address_.clear();
      node_label_.clear();
      break;
    case Role::kAddresses:  // a repeated list replaces the earlier one
      node_has_address_ = false;
      node_address_.clear();
      break;
    case Role::kFirstAddress:
      // The object alone counts as an address, so [{}] gives the node an empty one.
      node_has_address_ = true;
      node_address_.clear();
      break;
    default:
      break;
  }
  stack_.push_back(Frame{role, is_object, 0});
  // Both states allow an immediate close, for {} and [].
  state_ = is_object ? State::kKeyOrClose : State::kValueOrClose;
}

void NodeListScanner::CloseContainer() {
  Role role = stack_.back().role;
  stack_.pop_back();
  // Waits for the closing brace because metadata and status may come in either order.
  if (role == Role::kNode) EndNode();
  // Runs after the pop, so that it judges by the parent container.
  ValueDone();
}

void NodeListScanner::ValueDone() {
  state_ = stack_.empty() ? State::kTrailing : State::kAfterValue;
}

// Treats null like an absent or empty value of the same role. Roles not listed, such as the root
// or items, need no reset.
void NodeListScanner::OnNull(Role role) {
  switch (role) {
    case Role::kNode:  // a node with nothing in it
      // OpenContainer did not run for this node, so the fields still hold the previous one;
      // without the reset its address would be counted twice.
      node_has_address_ = false;
      node_label_.clear();
      EndNode();
      break;
    case Role::kAddresses:
      node_has_address_ = false;
      node_address_.clear();
      break;
    case Role::kFirstAddress:
      // The null still takes the first place in the list, so the node has an empty address and the
      // next element is not tried.
      node_has_address_ = true;
      node_address_.clear();
      break;
    case Role::kAddressText:
      node_address_.clear();
      break;
    case Role::kLabels:
    case Role::kLabelText:
      node_label_.clear();
      break;
    default:
      break;
  }
}

void NodeListScanner::EndNode() {
  // A node whose status has no address yet (one still joining, say) cannot
  // be the instance's node; it is passed over rather than failing the lookup.
  if (!node_has_address_) return;
  // The matching address is added too, so after a match it is the last one listed.
  addresses_.push_back(node_address_);
  // An exact comparison of bytes; case and spaces count.
  if (node_address_ == instance_ip_) {
    found_ = true;
    label_ = node_label_;
  }
}

// A name counts only under the right parent: "addresses" in a status is known, in a spec it is
// not. Everything below an ignored value is ignored as well, since kOther leads only to kOther.
NodeListScanner::Role NodeListScanner::KeyRole(Role object_role, const std::string& key) const {
  switch (object_role) {
    case Role::kRoot:
      return key == "items" ? Role::kItems : Role::kOther;
    case Role::kNode:
      if (key == "status") return Role::kStatus;
      return key == "metadata" ? Role::kMetadata : Role::kOther;
    case Role::kStatus:
      return key == "addresses" ? Role::kAddresses : Role::kOther;
    case Role::kFirstAddress:
      return key == "address" ? Role::kAddressText : Role::kOther;
    case Role::kMetadata:
      return key == "labels" ? Role::kLabels : Role::kOther;
    case Role::kLabels:
      return key == label_key_ ? Role::kLabelText : Role::kOther;
    default:
      return Role::kOther;
  }
}

// Takes the frame by reference because it advances the element count.
NodeListScanner::Role NodeListScanner::ElementRole(Frame& array) {
  uint32_t index = array.count++;
  if (array.role == Role::kItems) {
    // Kept for error messages, which name the node as in items[1].
    node_index_ = index;
    return Role::kNode;
  }
  if (array.role == Role::kAddresses && index == 0) return Role::kFirstAddress;
  return Role::kOther;
}

// True if the type fits the role; otherwise records the error and returns false, and the caller
// must leave the state alone.
bool NodeListScanner::CheckType(Role role, const char* found_type) {
  const char* want = nullptr;
  switch (role) {
    case Role::kOther:
      return true;
    case Role::kItems:
    case Role::kAddresses:
      want = "array";
      break;
    case Role::kAddressText:
    case Role::kLabelText:
      want = "string";
      break;
    default:
      want = "object";
      break;
  }
  // Compares the characters, since two pointers to equal text need not be equal.
  if (std::string_view(want) == found_type) return true;
  Fail(
      common::StringPrintf("decoding the node list: %s holds %s %s where %s %s belongs (byte %llu)",
                           PathOf(role).c_str(), TypeArticle(found_type), found_type,
                           TypeArticle(want), want, static_cast<unsigned long long>(offset_)));
  return false;
}

// Builds the path for error messages. Within addresses only element 0 has a role, so its index is
// fixed.
std::string NodeListScanner::PathOf(Role role) const {
  std::string node =
      common::StringPrintf("items[%llu]", static_cast<unsigned long long>(node_index_));
  switch (role) {
    case Role::kRoot:
      return "the list";
    case Role::kItems:
      return "items";
    case Role::kNode:
      return node;
    case Role::kStatus:
      return node + ".status";
    case Role::kAddresses:
      return node + ".status.addresses";
    case Role::kFirstAddress:
      return node + ".status.addresses[0]";
    case Role::kAddressText:
      return node + ".status.addresses[0].address";
    case Role::kMetadata:
      return node + ".metadata";
    case Role::kLabels:
      return node + ".metadata.labels";
    case Role::kLabelText:
      return node + ".metadata.labels[" + common::Quote(label_key_) + "]";
    default:
      return "a value";
  }
}

// Makes the error permanent: Feed and Finish check for kFailed first and return this status.
// Callers return at once, since setting another state would undo it.
void NodeListScanner::Fail(std::string message) {
  status_ = common::Status::Error(std::move(message));
  state_ = State::kFailed;
}

// offset_ must already point at `c`; scanners that got further within a step add those bytes
// first.
void NodeListScanner::FailUnexpected(char c) {
  Fail(common::StringPrintf("decoding the node list: invalid character %s at byte %llu",
                            common::Quote(std::string_view(&c, 1)).c_str(),
                            static_cast<unsigned long long>(offset_)));
}

}  // namespace instancemetadata
