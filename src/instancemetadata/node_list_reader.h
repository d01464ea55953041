// Reads the node list the cluster's API server returns as it arrives, in
// pieces of any size, and keeps only what the node label lookup needs: each
// node's first status address and one label of the matching node. The list
// itself is never held, so memory stays flat however many nodes the cluster
// has. The JSON grammar is Boost.JSON's push parser; this reader is its
// handler. Not thread-safe; one reader per answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace instancemetadata {

// Real node lists nest about a dozen levels (managed-field records are the
// deepest part). The parser descends one C++ call per level, about 0.1 KiB of
// stack each: 512 levels fit in 64 KiB, a small part of any thread's stack.
inline constexpr size_t kNodeListMaxDepth = 512;

// The longest address or label value the reader keeps. Kubernetes caps a
// label value at 63 bytes and an address is an IP address or a DNS name of at
// most 253 bytes, so no real node comes near this; a longer text is a broken
// or hostile answer, refused before it can grow memory.
inline constexpr size_t kMaxNodeTextBytes = 4096;

// How many first addresses the reader keeps for the no-match message; the
// rest are only counted.
inline constexpr size_t kMaxKeptAddresses = 100;

class NodeListReader {
 public:
  // Looks for the first node whose first status address equals
  // `instance_ip` byte for byte, and reads its label `label_key`.
  NodeListReader(std::string instance_ip, std::string label_key);
  ~NodeListReader();
  NodeListReader(const NodeListReader&) = delete;
  NodeListReader& operator=(const NodeListReader&) = delete;

  // Reads the next piece of the answer. Returns an error for malformed JSON,
  // a node field of the wrong type or too long a text; the reader is then
  // spent. After a match the rest of the answer is not needed and further
  // pieces are ignored.
  common::Status Feed(std::string_view piece);

  // Ends the answer. An answer that stops before its JSON document is complete
  // is an error, never an empty list.
  common::Status Finish();

  // True once the matching node has been read to its end.
  bool found() const;
  // The matching node's label value; empty when it lacks the label.
  const std::string& label() const;
  // The first address of the first kMaxKeptAddresses nodes read so far, in
  // list order. Nodes whose status holds no address at all are left out.
  const std::vector<std::string>& addresses() const;
  // How many nodes with an address were read, kept or not.
  uint64_t address_count() const;

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace instancemetadata
