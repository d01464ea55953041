// A push parser for the node list the cluster's API server returns. It is fed
// the answer in arbitrary pieces as they arrive and keeps only what the node
// label lookup needs: each node's first status address and one label of the
// matching node. The list itself is never held, so memory stays flat however
// many nodes the cluster has. Not thread-safe; one scanner per answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace instancemetadata {

class NodeListScanner {
 public:
  // Looks for the first node whose first status address equals
  // `instance_ip` byte for byte, and reads its label `label_key`.
  NodeListScanner(std::string instance_ip, std::string label_key);

  // Scans the next piece of the answer. Returns an error for malformed JSON or
  // a node field of the wrong type; the scanner is then spent. After a match
  // the rest of the answer is not needed and further pieces are ignored.
  common::Status Feed(std::string_view piece);

  // Ends the answer. An answer that stops before its JSON document is complete
  // is an error, never an empty list.
  common::Status Finish();

  // True once the matching node has been read to its end.
  bool found() const { return found_; }
  // The matching node's label value; empty when it lacks the label.
  const std::string& label() const { return label_; }
  // The first address of every node read so far, in list order. Nodes whose
  // status holds no address at all have none and are left out.
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  // Where a JSON value sits in the node list, for the parts the scanner reads.
  enum class Role : uint8_t {
    kOther,         // anything the lookup ignores
    kRoot,          // the list object
    kItems,         // .items
    kNode,          // .items[i]
    kStatus,        // .items[i].status
    kAddresses,     // .items[i].status.addresses
    kFirstAddress,  // .items[i].status.addresses[0]
    kAddressText,   // .items[i].status.addresses[0].address
    kMetadata,      // .items[i].metadata
    kLabels,        // .items[i].metadata.labels
    kLabelText,     // .items[i].metadata.labels[label_key]
  };

  enum class State : uint8_t {
    kValue,         // a value must start here
    kValueOrClose,  // after '[': a value or ']'
    kKeyOrClose,    // after '{': a key or '}'
    kKey,           // after ',' in an object: a key
    kColon,         // after a key
    kAfterValue,    // ',' or the enclosing close
    kString,        // inside a string
    kStringEscape,  // after a backslash
    kStringHex,     // inside the four digits of \u
    kNumber,        // inside a number
    kLiteral,       // inside true, false or null
    kTrailing,      // the document is complete; only white space may follow
    kFailed,        // an error was returned; the scanner is spent
  };

  // The parts of a JSON number, for checking its grammar as it streams.
  enum class NumberPart : uint8_t {
    kStart,         // the first character
    kSign,          // after '-': a digit must follow
    kZero,          // a leading 0: no more integer digits
    kInteger,       // integer digits
    kDot,           // after '.': a digit must follow
    kFraction,      // fraction digits
    kExponent,      // after 'e': a sign or digit must follow
    kExponentSign,  // after the exponent's sign: a digit must follow
    kExponentDigits,
  };

  struct Frame {
    Role role;
    bool is_object;
    uint32_t count;  // elements begun so far (arrays)
  };

  // Returns how many bytes of `in` the current state consumed, or sets an
  // error in status_ (and state_ to kFailed).
  size_t Step(std::string_view in);
  size_t ScanString(std::string_view in);
  size_t ScanEscape(char c);
  size_t ScanHex(char c);
  size_t ScanNumber(std::string_view in);
  size_t ScanLiteral(std::string_view in);

  size_t BeginValue(char c);
  void BeginKey();
  void StartString();
  void EndString();
  void OpenContainer(Role role, bool is_object);
  void CloseContainer();
  void ValueDone();
  void AppendText(std::string_view text);
  void AppendRune(uint32_t rune);
  void FlushHighSurrogate();

  Role KeyRole(Role object_role, const std::string& key) const;
  Role ElementRole(Frame& array);
  bool CheckType(Role role, const char* found_type);
  void OnNull(Role role);
  void EndNode();
  std::string PathOf(Role role) const;
  void Fail(std::string message);
  void FailUnexpected(char c);

  const std::string instance_ip_;
  const std::string label_key_;

  State state_ = State::kValue;
  common::Status status_;
  uint64_t offset_ = 0;  // bytes consumed, for error messages
  std::vector<Frame> stack_;

  // The value being scanned and where it sits.
  Role value_role_ = Role::kOther;
  Role pending_role_ = Role::kRoot;  // the role of the next value
  bool string_is_key_ = false;
  bool capture_ = false;      // whether the string's text is kept
  size_t capture_limit_ = 0;  // keys longer than this match nothing
  bool capture_overflow_ = false;
  std::string text_;  // the kept text of the current string
  uint32_t hex_value_ = 0;
  int hex_digits_ = 0;
  uint32_t high_surrogate_ = 0;  // a \u high half waiting for its low half
  NumberPart number_part_ = NumberPart::kSign;
  const char* literal_ = nullptr;  // the rest of true, false or null to match

  // The node being read.
  uint64_t node_index_ = 0;
  bool node_has_address_ = false;
  std::string node_address_;
  std::string node_label_;

  std::vector<std::string> addresses_;
  bool found_ = false;
  std::string label_;
};

// Replaces each byte that does not begin a valid UTF-8 sequence with U+FFFD,
// the way the API's own clients read such text.
std::string ToValidUtf8(std::string_view text);

}  // namespace instancemetadata
