/*
 * Drives a reader by hand, without a transport: header blocks go in through a helper that stops at
 * the first refusal, as a transfer would, and body pieces go in directly. The checks then read the
 * flags the reader has set and the outcome Finish builds from them.
 */
#include "instancemetadata/response_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "instancemetadata/response_body.h"

namespace instancemetadata {
namespace {

// Feeds header lines ("" ends a block) and reports where the reader stopped.
std::string feed(ResponseReader& reader, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // An empty entry becomes a bare "\r\n", the blank line that makes the reader judge the block.
    if (!reader.OnHeaderLine(line + "\r\n")) return "stopped at " + line;
  }
  return "read all";
}

TEST(ResponseReaderTest, OnlyTheFinalHeaderBlockIsTheResponse) {
  {
    ResponseReader reader;
    // The 100 block and the 301 block with its Location are both passed over, so the status left
    // is the 200.
    EXPECT_EQ(feed(reader, {"HTTP/1.1 100 Continue", "", "HTTP/1.1 301 Moved", "Location: /b", "",
                            "HTTP/1.1 200 OK", "Content-Length: 2", ""}),
              "read all");
    EXPECT_TRUE(reader.response_received());
    EXPECT_TRUE(reader.OnBody("{}"));
    RequestOutcome got = reader.Finish("GET x");
    EXPECT_EQ(got.status_text(), "200 OK");
    EXPECT_EQ(*got.value(), boost::json::object());
  }
  {
    ResponseReader reader;  // a redirect without a target is the answer
    EXPECT_EQ(feed(reader, {"HTTP/1.1 302 Found", ""}), "read all");
    EXPECT_TRUE(reader.response_received());
  }
  {
    ResponseReader reader;  // 201-299 is complete at its header
    // The refused line is the blank one after the 204, so nothing follows "stopped at ".
    EXPECT_EQ(
        feed(reader, {"HTTP/1.1 301 Moved", "location: /b", "", "HTTP/1.1 204 No Content", ""}),
        "stopped at ");
    EXPECT_TRUE(reader.stopped_before_body());
    EXPECT_FALSE(reader.Finish("GET x").value().has_value());
  }
}

TEST(ResponseReaderTest, BodyBeyondTheLimitStopsTheTransfer) {
  ResponseReader reader;
  feed(reader, {"HTTP/1.1 200 OK", ""});
  EXPECT_TRUE(reader.OnBody(std::string(kMaxBodyBytes - 1, ' ')));
  // This byte fills the body to exactly kMaxBodyBytes, which is still accepted; the next one is
  // refused.
  EXPECT_TRUE(reader.OnBody(" "));
  EXPECT_FALSE(reader.body_too_long());
  EXPECT_FALSE(reader.OnBody(" "));
  EXPECT_TRUE(reader.body_too_long());
}

}  // namespace
}  // namespace instancemetadata
