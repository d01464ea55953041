// The baseline the streaming node list reader is measured against: the whole
// answer in one buffer, then nlohmann's SAX parser over it, keeping the same
// two things (each node's first address and the matching node's label).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nodelabelbench {

// Follows the parser's events through a node list without building a document, tracking its place
// as a stack of roles, one frame per open object or array. Each key sets the role of the value
// after it, and `Next()` gives that role to the value when it arrives. Address and label text
// collect in per-node fields and are judged only when the node's object closes, so the two may
// come in either order. An instance serves one parse, since nothing resets the stack or the
// results.
class NodeListSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  NodeListSax(std::string ip, std::string label_key)
      : ip_(std::move(ip)), key_(std::move(label_key)) {}

  bool found = false;
  std::string label;
  std::vector<std::string> addresses;

  bool null() override { return Scalar(""); }
  bool boolean(bool) override { return Scalar(""); }
  bool number_integer(number_integer_t) override { return Scalar(""); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(""); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(""); }
  bool string(string_t& value) override { return Scalar(value); }
  bool binary(binary_t&) override { return Scalar(""); }
  // The per-node fields are cleared here so that a node lacking a label or address can't inherit
  // the previous node's.
  bool start_object(std::size_t) override {
    Role role = Next();
    if (role == kNode) {
      has_address_ = false;
      address_.clear();
      node_label_.clear();
    }
    if (role == kFirstAddress) has_address_ = true;
    stack_.push_back({role, true, 0});
    return true;
  }
  bool end_object() override {
    Role role = stack_.back().role;
    stack_.pop_back();
    // A node whose address list is missing or empty adds nothing to `addresses` and can't match.
    if (role == kNode && has_address_) {
      addresses.push_back(address_);
      if (address_ == ip_) {
        found = true;
        label = node_label_;
        return false;  // stop at the match, as the reader does
      }
    }
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back({Next(), false, 0});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& key) override {
    Role object = stack_.back().role;
    // Reset first, so an unrecognised key makes its whole subtree `kOther`, and an "address" or
    // "labels" deeper inside it is ignored.
    pending_ = kOther;
    if (object == kRoot && key == "items") pending_ = kItems;
    if (object == kNode && key == "status") pending_ = kStatus;
    if (object == kNode && key == "metadata") pending_ = kMetadata;
    if (object == kStatus && key == "addresses") pending_ = kAddresses;
    if (object == kFirstAddress && key == "address") pending_ = kAddressText;
    if (object == kMetadata && key == "labels") pending_ = kLabels;
    if (object == kLabels && key == key_) pending_ = kLabelText;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  // Stays empty when parsing stops at a match, which tells that stop from malformed input.
  std::string error;

 private:
  enum Role {
    kOther,
    kRoot,
    kItems,
    kNode,
    kStatus,
    kAddresses,
    kFirstAddress,
    kAddressText,
    kMetadata,
    kLabels,
    kLabelText
  };
  struct Frame {
    Role role;
    bool is_object;
    // Elements begun so far; advanced for arrays only.
    size_t count;
  };

  // Call exactly once per value, before pushing its frame, because it advances the enclosing
  // array's count. With two entries in "addresses", the first gets index 0 and `kFirstAddress`,
  // the second index 1 and `kOther`.
  Role Next() {
    if (stack_.empty()) return kRoot;
    Frame& top = stack_.back();
    if (top.is_object) return pending_;
    size_t index = top.count++;
    if (top.role == kItems) return kNode;
    if (top.role == kAddresses && index == 0) return kFirstAddress;
    return kOther;
  }
  // Non-string values arrive as "" but must still pass through here to be counted as array
  // elements.
  bool Scalar(const std::string& value) {
    Role role = Next();
    if (role == kAddressText) address_ = value;
    if (role == kLabelText) node_label_ = value;
    return true;
  }

  std::string ip_, key_;
  std::vector<Frame> stack_;
  Role pending_ = kOther;
  bool has_address_ = false;
  std::string address_, node_label_;
};

}  // namespace nodelabelbench
