// A metadata response's body: how much of it an exchange keeps, and how it
// becomes the exchange's value, a JSON object or the body as text.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "common/status.h"

namespace instancemetadata {

// The longest body kept; a longer one fails the exchange. Metadata
// documents are a few kilobytes.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// The deepest nesting of arrays and objects a body may hold; a deeper one
// fails the exchange. Metadata documents nest a handful of levels.
inline constexpr int kMaxBodyNesting = 128;

// Turns a complete body into the exchange's value, in one depth-limited pass
// of Boost.JSON's parser: a JSON object (null gives an empty one); the body
// itself as text when it is not exactly one JSON value or is a value that is
// not an object. A body that nests deeper than kMaxBodyNesting before the
// pass meets anything else wrong with it is an error.
common::Result<boost::json::value> DecodeBody(std::string_view body);

}  // namespace instancemetadata
