/*
 * Checks the split of a status line into its parts through a table of whole lines, then the lines
 * that must not be taken for one.
 */
#include "instancemetadata/status_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace instancemetadata {
namespace {

TEST(ParseStatusLineTest, CodeTextAndReason) {
  struct Case {
    std::string line;
    int code;
    std::string text;
    std::string reason;
  };
  // The cases cover either line end, a missing reason, blanks kept inside and after the reason,
  // and a bad code, which becomes 0 while the texts are still filled in.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found", "Not Found"},
      {"http/1.0 204 No Content\n", 204, "204 No Content", "No Content"},
      {"HTTP/2 200\r\n", 200, "200", ""},
      {"HTTP/1.1 299 Whatever  It Says \r\n", 299, "299 Whatever  It Says ", "Whatever  It Says "},
      {"HTTP/1.1 20x Odd\r\n", 0, "20x Odd", "Odd"},
      {"HTTP/1.1\r\n", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<StatusLine> got = ParseStatusLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->code, c.code) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
    EXPECT_EQ(got->reason, c.reason) << c.line;
  }
  // "HTTP/" counts only at the very start of a line.
  EXPECT_FALSE(ParseStatusLine("Location: HTTP/1.1 200 OK\r\n").has_value());
  EXPECT_FALSE(ParseStatusLine("\r\n").has_value());
}

}  // namespace
}  // namespace instancemetadata
