/*
 * Checks the record's encoding by a round trip and by a table of damaged records with the exact
 * message each one gets. Header and Fields build the text by hand, without EncodeHandoverRecord,
 * so the layout itself is pinned down and not just the agreement of encoder and decoder.
 */
#include "emit/handover_record.h"

#include <gtest/gtest.h>

#include <string>

namespace emit {
namespace {

// Starts in the middle of an event, at the comma, because FromRest takes the end of an encoded
// event and refuses a whole one such as {"id":"x"}.
constexpr char kRest[] = ", \"serviceType\":\"DATAHUB\"}";

std::string Header(const std::string& format) {
  return "heartbeat-handover " + format + " " + std::string(PackageVersion()) + "\n";
}

// Format 1's fields after the header, with `line` as the event text.
std::string Fields(const std::string& period, const std::string& line = kRest) {
  // The path's length of 10 covers the nine characters of /x/ev.log and a line break that is part
  // of the value; the second line break closes the field.
  return "period " + std::to_string(period.size()) + "\n" + period + "\n" +
         "path 10\n/x/ev.log\n\nmax-megabytes 1\n1\nbackups 2\n-3\nline " +
         std::to_string(line.size()) + "\n" + line + "\n";
}

TEST(HandoverRecordTest, DecodeGivesBackWhatWasEncoded) {
  SteadyStateSettings settings;
  // The largest period the decoder accepts, as the refusal message in the next test quotes it.
  settings.period_seconds = 9223372036;
  settings.output.path = "-dir with space/\nevents.log";  // any text, even a line break
  settings.output.max_megabytes = 8796093022207;
  settings.output.backups_to_keep = -3;
  const event::EventLine line = event::EventLine::FromRest(kRest).value();

  const std::string record = EncodeHandoverRecord(settings, line);
  common::Result<HandoverRecord> decoded = DecodeHandoverRecord(record);

  EXPECT_TRUE(record.starts_with("heartbeat-handover 1 " + std::string(PackageVersion()) + "\n"));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(decoded->settings.period_seconds, settings.period_seconds);
  EXPECT_EQ(decoded->settings.output.path, settings.output.path);
  EXPECT_EQ(decoded->settings.output.max_megabytes, settings.output.max_megabytes);
  EXPECT_EQ(decoded->settings.output.backups_to_keep, settings.output.backups_to_keep);
  EXPECT_EQ(decoded->line.rest(), kRest);

  // An empty path must come back as an empty value, not be refused as a missing field.
  settings.output.path = "";  // left for the file to resolve
  decoded = DecodeHandoverRecord(EncodeHandoverRecord(settings, line));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(decoded->settings.output.path, "");
}

TEST(HandoverRecordTest, RefusesWhatItDoesNotRead) {
  const std::string version(PackageVersion());
  // Accepted first, so that a refusal below is down to the one thing its case changes and not to
  // the helpers.
  const std::string good = Header("1") + Fields("60");
  ASSERT_TRUE(DecodeHandoverRecord(good).ok()) << DecodeHandoverRecord(good).status().message();
  // Roughly in the order the decoder checks: header, format, then fields. "period 2\n60" has its
  // two value bytes but no closing line break, while "period 3\n60\n" counts that line break as
  // part of the value; both are cut short. "period +2" fails as a length because of its sign. The
  // format 2 case holds no readable field and is still refused by its version alone.
  struct Case {
    std::string record;
    std::string message;
  } cases[] = {
      {"", "not a hand-over record"},
      {"--period 60", "not a hand-over record"},
      {"heartbeat-handover 1\n" + Fields("60"), "not a hand-over record"},
      {"heartbeat-handover x 1.0.0\n", "not a hand-over record"},
      {"heartbeat-handover 1 1.0 .0\n", "not a hand-over record"},
      {"heartbeat-handover 1 " + std::string(200, '1'), "not a hand-over record"},
      {"heartbeat-handover 2 1.1.0\nanything a later format holds",
       "hand-over record of format 2 from heartbeat-generator 1.1.0, but this emitter "
       "(heartbeat-generator " +
           version + ") reads format 1: restart the daemon after an upgrade"},
      {"heartbeat-handover 0 0.9.0\n",
       "hand-over record of format 0 from heartbeat-generator 0.9.0, but this emitter "
       "(heartbeat-generator " +
           version + ") reads format 1: restart the daemon after an upgrade"},
      {Header("1"), "hand-over record: expected the field period"},
      {Header("1") + "path 1\nx\n", "hand-over record: expected the field period"},
      {Header("1") + "period x\n60\n", "hand-over record: the field period has no length"},
      {Header("1") + "period +2\n60\n", "hand-over record: the field period has no length"},
      {Header("1") + "period 2\n60", "hand-over record: the field period is cut short"},
      {Header("1") + "period 3\n60\n", "hand-over record: the field period is cut short"},
      {Header("1") + Fields("0"),
       "hand-over record: the field period: expected an integer from 1 to 9223372036, got \"0\""},
      {Header("1") + Fields("1e3"),
       "hand-over record: the field period: expected an integer from 1 to 9223372036, got "
       "\"1e3\""},
      {Header("1") + Fields("60") + "x", "hand-over record: bytes after the last field"},
      {Header("1") + Fields("60", "{\"id\":\"x\"}"),
       "hand-over record: the event text is not the end of an encoded event"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeHandoverRecord(c.record).status().message(), c.message) << c.record;
  }
}

}  // namespace
}  // namespace emit
