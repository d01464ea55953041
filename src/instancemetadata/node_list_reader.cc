#include "instancemetadata/node_list_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <utility>

#include "common/strings.h"
#include "common/utf8.h"

namespace instancemetadata {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// The longest field name the reader looks for ("addresses").
constexpr size_t kLongestFieldName = 9;

// Where a JSON value sits in the node list, for the parts the reader keeps.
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

// The handler the parser calls. Only the containers on the path to a kept
// field are tracked one by one (at most six deep); everything inside an
// ignored value only moves a counter.
class NodeListHandler {
 public:
  // The parser's own limits: none beyond the depth, which parse_options sets.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  NodeListHandler(std::string instance_ip, std::string label_key)
      : instance_ip_(std::move(instance_ip)), label_key_(std::move(label_key)) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return openContainer(/*is_object=*/true, ec); }
  bool on_object_end(size_t, error_code& ec) { return closeContainer(ec); }
  bool on_array_begin(error_code& ec) { return openContainer(/*is_object=*/false, ec); }
  bool on_array_end(size_t, error_code& ec) { return closeContainer(ec); }

  bool on_key_part(string_view part, size_t, error_code&) {
    if (!in_text_) beginKey();
    appendText(part);
    return true;
  }
  bool on_key(string_view part, size_t, error_code&) {
    if (!in_text_) beginKey();
    appendText(part);
    in_text_ = false;
    pending_role_ = capture_ ? keyRole(frames_.back().role, text_) : Role::kOther;
    return true;
  }

  bool on_string_part(string_view part, size_t, error_code& ec) {
    if (!in_text_ && !beginString(ec)) return false;
    return appendValueText(part, ec);
  }
  bool on_string(string_view part, size_t, error_code& ec) {
    if (!in_text_ && !beginString(ec)) return false;
    if (!appendValueText(part, ec)) return false;
    in_text_ = false;
    if (value_role_ == Role::kAddressText) node_address_ = common::ToValidUtf8(text_);
    if (value_role_ == Role::kLabelText) node_label_ = common::ToValidUtf8(text_);
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code& ec) { return scalar("number", ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) { return scalar("number", ec); }
  bool on_double(double, string_view, error_code& ec) { return scalar("number", ec); }
  bool on_bool(bool, error_code& ec) { return scalar("boolean", ec); }
  bool on_null(error_code&) {
    if (ignored_depth_ == 0) onNull(nextRole());
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Set when a callback refused the document; the reader adds where.
  const std::string& refusal() const { return refusal_; }
  bool found() const { return found_; }
  const std::string& label() const { return label_; }
  const std::vector<std::string>& addresses() const { return addresses_; }
  uint64_t address_count() const { return address_count_; }

 private:
  struct Frame {
    Role role;
    bool is_object;
    uint32_t count;  // elements begun so far (arrays)
  };

  // The role of the value that starts now (inside a tracked container).
  Role nextRole() {
    if (frames_.empty()) return Role::kRoot;
    Frame& top = frames_.back();
    if (top.is_object) return pending_role_;
    uint32_t index = top.count++;
    if (top.role == Role::kItems) {
      node_index_ = index;
      return Role::kNode;
    }
    if (top.role == Role::kAddresses && index == 0) return Role::kFirstAddress;
    return Role::kOther;
  }

  bool openContainer(bool is_object, error_code& ec) {
    if (ignored_depth_ > 0) {
      ++ignored_depth_;
      return true;
    }
    Role role = nextRole();
    if (role == Role::kOther) {
      ignored_depth_ = 1;
      return true;
    }
    if (!checkType(role, is_object ? "object" : "array", ec)) return false;
    if (role == Role::kNode) node_label_.clear();
    if (role == Role::kNode || beginsAddress(role)) restartAddress(role);
    frames_.push_back(Frame{role, is_object, 0});
    return true;
  }

  bool closeContainer(error_code& ec) {
    if (ignored_depth_ > 0) {
      --ignored_depth_;
      return true;
    }
    Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::kNode) return endNode(ec);
    return true;
  }

  void beginKey() {
    Role object_role = frames_.empty() ? Role::kOther : frames_.back().role;
    in_text_ = true;
    text_.clear();
    text_overflow_ = false;
    capture_ = ignored_depth_ == 0 && object_role != Role::kOther;
    capture_limit_ = object_role == Role::kLabels ? label_key_.size() : kLongestFieldName;
  }

  bool beginString(error_code& ec) {
    in_text_ = true;
    text_.clear();
    text_overflow_ = false;
    value_role_ = ignored_depth_ > 0 ? Role::kOther : nextRole();
    capture_ = value_role_ == Role::kAddressText || value_role_ == Role::kLabelText;
    capture_limit_ = kMaxNodeTextBytes;
    return value_role_ == Role::kOther || checkType(value_role_, "string", ec);
  }

  // Keys: a key longer than any the reader looks for matches nothing.
  void appendText(string_view part) {
    if (!capture_ || text_overflow_) return;
    if (part.size() > capture_limit_ - text_.size()) {
      text_overflow_ = true;
      capture_ = false;
      return;
    }
    text_.append(part.data(), part.size());
  }

  // Kept values: one longer than the bound refuses the document.
  bool appendValueText(string_view part, error_code& ec) {
    if (!capture_) return true;
    if (part.size() > capture_limit_ - text_.size()) {
      return refuse(common::StringPrintf("%s is longer than %zu bytes", pathOf(value_role_).c_str(),
                                         kMaxNodeTextBytes),
                    ec);
    }
    text_.append(part.data(), part.size());
    return true;
  }

  bool scalar(const char* type, error_code& ec) {
    if (ignored_depth_ > 0) return true;
    Role role = nextRole();
    return role == Role::kOther || checkType(role, type, ec);
  }

  // Whether a value in `role` starts the node's address over: its address
  // list (a repeated list replaces the earlier one) or the list's first entry.
  static bool beginsAddress(Role role) {
    return role == Role::kAddresses || role == Role::kFirstAddress;
  }

  // The node's address read so far no longer counts. A node or an address
  // list has none until its first entry; that entry gives the node one,
  // empty until its text is read.
  void restartAddress(Role role) {
    node_has_address_ = role == Role::kFirstAddress;
    node_address_.clear();
  }

  void onNull(Role role) {
    if (beginsAddress(role)) {
      restartAddress(role);
      return;
    }
    switch (role) {
      case Role::kAddressText:
        node_address_.clear();
        break;
      case Role::kLabels:
      case Role::kLabelText:
        node_label_.clear();
        break;
      default:  // a null node has no address and is passed over
        break;
    }
  }

  // Returns false to stop the parser at the match: the rest of the list
  // cannot change the answer.
  bool endNode(error_code& ec) {
    // A node whose status has no address yet (one still joining, say) cannot
    // be the instance's node; it is passed over rather than failing the lookup.
    if (!node_has_address_) return true;
    ++address_count_;
    if (addresses_.size() < kMaxKeptAddresses) addresses_.push_back(node_address_);
    if (node_address_ != instance_ip_) return true;
    found_ = true;
    label_ = node_label_;
    ec = json::error::exception;  // not an error: the reader checks found()
    return false;
  }

  Role keyRole(Role object_role, const std::string& key) const {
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

  static const char* article(const char* type) {
    return type[0] == 'a' || type[0] == 'o' ? "an" : "a";
  }

  bool checkType(Role role, const char* found_type, error_code& ec) {
    const char* want = "object";
    switch (role) {
      case Role::kItems:
      case Role::kAddresses:
        want = "array";
        break;
      case Role::kAddressText:
      case Role::kLabelText:
        want = "string";
        break;
      default:
        break;
    }
    if (std::string_view(want) == found_type) return true;
    return refuse(common::StringPrintf("%s holds %s %s where %s %s belongs", pathOf(role).c_str(),
                                       article(found_type), found_type, article(want), want),
                  ec);
  }

  std::string pathOf(Role role) const {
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

  bool refuse(std::string reason, error_code& ec) {
    refusal_ = std::move(reason);
    ec = json::error::exception;
    return false;
  }

  const std::string instance_ip_;
  const std::string label_key_;

  std::vector<Frame> frames_;         // the tracked containers, outermost first
  uint32_t ignored_depth_ = 0;        // open containers inside an ignored value
  Role pending_role_ = Role::kOther;  // the role of the current key's value

  // The string or key being read.
  bool in_text_ = false;
  Role value_role_ = Role::kOther;
  bool capture_ = false;
  bool text_overflow_ = false;
  size_t capture_limit_ = 0;
  std::string text_;

  // The node being read.
  uint64_t node_index_ = 0;
  bool node_has_address_ = false;
  std::string node_address_;
  std::string node_label_;

  std::vector<std::string> addresses_;
  uint64_t address_count_ = 0;
  bool found_ = false;
  std::string label_;
  std::string refusal_;
};

json::parse_options readerOptions() {
  json::parse_options options;
  options.max_depth = kNodeListMaxDepth;
  // Kept texts are made valid afterwards, the way the API's own clients read
  // such bytes; the rest is never looked at.
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

class NodeListReader::Parser {
 public:
  Parser(std::string instance_ip, std::string label_key)
      : parser_(readerOptions(), std::move(instance_ip), std::move(label_key)) {}

  common::Status feed(std::string_view piece, bool more) {
    if (!status_.ok() || parser_.handler().found()) return status_;
    size_t used = 0;
    if (!parser_.done()) {
      error_code ec;
      used = parser_.write_some(more, piece.data(), piece.size(), ec);
      if (parser_.handler().found()) return status_;
      if (ec) {
        status_ = failure(ec, piece, used);
        return status_;
      }
    }
    // Once the document is complete only white space may follow.
    size_t extra = piece.find_first_not_of(" \t\r\n", used);
    if (extra != std::string_view::npos) {
      status_ =
          decodingError(common::StringPrintf("data after the end of the list at byte %llu: %s",
                                             offsetOf(extra), excerpt(piece, extra).c_str()));
    } else if (!more && !parser_.done()) {
      status_ = unexpectedEnd(offset_ + piece.size());
    }
    offset_ += piece.size();
    return status_;
  }

  const NodeListHandler& handler() const { return parser_.handler(); }

 private:
  unsigned long long offsetOf(size_t in_piece) const {
    return static_cast<unsigned long long>(offset_ + in_piece);
  }

  // The start of what follows an error, to show what the parser met.
  static std::string excerpt(std::string_view piece, size_t at) {
    return common::Quote(piece.substr(at, 16));
  }

  common::Status failure(const error_code& ec, std::string_view piece, size_t used) const {
    const unsigned long long at = offsetOf(used);
    const NodeListHandler& h = parser_.handler();
    if (!h.refusal().empty()) {
      return decodingError(common::StringPrintf("%s (byte %llu)", h.refusal().c_str(), at));
    }
    if (ec == json::error::incomplete) return unexpectedEnd(at);
    if (ec == json::error::too_deep) {
      return decodingError(common::StringPrintf("nesting deeper than %zu levels at byte %llu",
                                                kNodeListMaxDepth, at));
    }
    if (ec == json::error::illegal_leading_surrogate ||
        ec == json::error::illegal_trailing_surrogate) {
      return decodingError(
          common::StringPrintf("unpaired UTF-16 surrogate escape in a string at byte %llu", at));
    }
    if (ec == json::error::exponent_overflow) {
      return decodingError(common::StringPrintf("number out of range at byte %llu", at));
    }
    std::string detail = common::StringPrintf("invalid JSON at byte %llu", at);
    if (used < piece.size()) detail += ": " + excerpt(piece, used);
    return decodingError(detail);
  }

  static common::Status unexpectedEnd(uint64_t at) {
    return decodingError(common::StringPrintf("unexpected end of the answer after %llu bytes",
                                              static_cast<unsigned long long>(at)));
  }

  static common::Status decodingError(const std::string& detail) {
    return common::Status::Error("decoding the node list: " + detail);
  }

  json::basic_parser<NodeListHandler> parser_;
  common::Status status_;
  uint64_t offset_ = 0;  // bytes consumed, for error messages
};

NodeListReader::NodeListReader(std::string instance_ip, std::string label_key)
    : parser_(std::make_unique<Parser>(std::move(instance_ip), std::move(label_key))) {}

NodeListReader::~NodeListReader() = default;

common::Status NodeListReader::Feed(std::string_view piece) {
  return parser_->feed(piece, /*more=*/true);
}

common::Status NodeListReader::Finish() { return parser_->feed("", /*more=*/false); }

bool NodeListReader::found() const { return parser_->handler().found(); }
const std::string& NodeListReader::label() const { return parser_->handler().label(); }
const std::vector<std::string>& NodeListReader::addresses() const {
  return parser_->handler().addresses();
}
uint64_t NodeListReader::address_count() const { return parser_->handler().address_count(); }

}  // namespace instancemetadata
