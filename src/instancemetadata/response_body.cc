#include "instancemetadata/response_body.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Status;
using common::StringPrintf;

boost::json::string asText(std::string_view body) {
  return boost::json::string(body.data(), body.size());
}

// Builds a body's value in the one pass of Boost.JSON's parser. Numbers are
// read again from their text as the C library reads them, so a number has
// the double nearest to it, and one beyond a double stops the pass: the body
// is then not a value we keep.
class BodyBuilder {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  BodyBuilder() { stack_.reset(); }

  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t size, boost::json::error_code&) {
    stack_.push_object(size);  // a repeated key keeps its last value
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t size, boost::json::error_code&) {
    stack_.push_array(size);
    return true;
  }
  bool on_key_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_key(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_key(part);
    return true;
  }
  bool on_string_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_string(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_string(part);
    return true;
  }
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t value, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_int64(value);
    return true;
  }
  bool on_uint64(uint64_t value, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(value);
    return true;
  }
  bool on_double(double, boost::json::string_view part, boost::json::error_code& ec) {
    number_.append(part.data(), part.size());
    std::optional<double> value = readDouble(number_);
    number_.clear();
    if (!value) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(*value);
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    stack_.push_bool(value);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // The double of a JSON number's text; nothing beyond a double's range. An
  // integer too long for 64 bits is read the same way, and "-0" as 0.
  static std::optional<double> readDouble(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    const bool integer = text.find_first_of(".eE") == std::string::npos;
    return integer && value == 0 ? 0.0 : value;
  }

  boost::json::value_stack stack_;
  std::string number_;  // the parts of a number read so far
};

}  // namespace

common::Result<boost::json::value> DecodeBody(std::string_view body) {
  // The parser would skip a byte-order mark, which no JSON text holds.
  if (body.starts_with("\xEF\xBB\xBF")) return boost::json::value(asText(body));
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxBodyNesting;
    boost::json::basic_parser<BodyBuilder> parser(options);
    boost::json::error_code ec;
    const size_t used = parser.write_some(/*more=*/false, body.data(), body.size(), ec);
    if (ec == boost::json::error::too_deep) {
      return Status::Error(
          StringPrintf("decoding response: nested deeper than %d levels", kMaxBodyNesting));
    }
    if (ec || used != body.size() || !parser.done()) return boost::json::value(asText(body));
    boost::json::value parsed = parser.handler().release();
    if (parsed.is_object()) return parsed;
    if (parsed.is_null()) return boost::json::value(boost::json::object());
    return boost::json::value(asText(body));
  } catch (const std::exception& e) {  // out of memory
    return Status::Error("decoding response: " + common::PrintableText(e.what()));
  }
}

}  // namespace instancemetadata
