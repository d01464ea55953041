// Encodes a metering record (a MeteringEvent or any record of its schema) as
// the one-line JSON text that peers read: proto3 JSON mapping with JSON names,
// enumeration names, default-valued fields left out, members in declaration
// order separated by ", ". Stateless; safe to call from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "common/status.h"

namespace event {

// Returns the encoded object (no trailing newline). Fails, returning no text,
// when a string field holds bytes that are not well-formed UTF-8; the error
// names the first such field in encoding order:
//   "proto:\u00a0field meteringevents.Instance.id contains invalid UTF-8".
// Field kinds outside the metering schema that have no plain JSON form here
// (bytes, maps, well-known types) also fail, with an error naming the field or
// record.
common::Result<std::string> EncodeJson(const google::protobuf::Message& message);

}  // namespace event
