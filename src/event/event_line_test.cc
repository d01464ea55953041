#include "event/event_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/ascii.h"
#include "event/example_events.h"
#include "event/json_encoder.h"

namespace event {
namespace {

using meteringevents::MeteringEvent;

std::string RandomId(std::mt19937_64& random) {
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += common::kLowerHexDigits[random() & 0xF];
  }
  return id;
}

// Timestamps of every digit count from 1 to 20, their edges, and random ones.
std::vector<uint64_t> Timestamps(std::mt19937_64& random) {
  std::vector<uint64_t> timestamps = {0, 1, 9, 10, 1718000000123, UINT64_MAX};
  uint64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits, power *= 10) {
    timestamps.push_back(power);
    timestamps.push_back(power * 10 - 1);
    timestamps.push_back(power + random() % (power * 9));
  }
  return timestamps;
}

// The stamped line and the encoder agree byte for byte, whatever the event
// and however many digits the timestamp has.
TEST(EventLineTest, StampedLineIsTheEncodingOfTheStampedEvent) {
  MeteringEvent bare;
  MeteringEvent with_own_stamp = V1Event();  // its own id and timestamp are replaced
  MeteringEvent v3 = V3Event();
  v3.clear_id();
  v3.clear_timestamp();
  std::mt19937_64 random(12345);
  for (const MeteringEvent& event : {bare, with_own_stamp, v3}) {
    common::Result<EventLine> encoded = EventLine::Create(event);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message();
    // What the emitter process stamps: the line rebuilt from its text.
    common::Result<EventLine> line = EventLine::FromRest(encoded->rest());
    ASSERT_TRUE(line.ok()) << encoded->rest();
    std::string buffer;
    line->Reserve(&buffer, 1);
    const size_t capacity = buffer.capacity();
    for (uint64_t timestamp : Timestamps(random)) {
      for (int i = 0; i < 20; ++i) {
        std::string id = RandomId(random);
        MeteringEvent stamped = event;
        stamped.set_id(id);
        stamped.set_timestamp(timestamp);
        line->Stamp(id, timestamp, &buffer);
        ASSERT_EQ(buffer, EncodeJson(stamped).value()) << timestamp;
      }
    }
    EXPECT_EQ(buffer.capacity(), capacity);  // never regrown
  }
}

TEST(EventLineTest, InvalidUtf8FailsAsTheEncoderDoes) {
  MeteringEvent event = V3Event();
  event.mutable_clusterinstanceheartbeat()
      ->mutable_instances(0)
      ->mutable_additionalmetadata()
      ->set_hostgroupservicefeature("\xff");
  common::Result<EventLine> line = EventLine::Create(event);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.status().message(),
            "proto:\u00a0field meteringevents.AdditionalMetadata.hostGroupServiceFeature "
            "contains invalid UTF-8");
}

// Only text that can follow an encoded timestamp is taken: anything else
// would give the emitter a line that is not an event, or not one line.
TEST(EventLineTest, FromRestRefusesTextThatIsNotAnEventsEnd) {
  for (const char* rest : {"", "x", ", \"a\":1", "\"a\":1}", ", \"a\":\"x\ny\"}", "}\n", "}\r"}) {
    common::Result<EventLine> line = EventLine::FromRest(rest);
    ASSERT_FALSE(line.ok()) << rest;
    EXPECT_EQ(line.status().message(), "the event text is not the end of an encoded event");
  }
  for (const char* rest : {"}", ", \"a\":1}"}) EXPECT_TRUE(EventLine::FromRest(rest).ok()) << rest;
}

}  // namespace
}  // namespace event
