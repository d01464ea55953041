/*
 * Pins the exact text EncodeJson produces for records built in memory, then checks that text from
 * the other side. Table tests fill a record, encode it through EncodeOk and compare whole strings,
 * so spacing, member order and number form all count. The UTF-8 tests compare the full error
 * message instead of a line. The round-trip test hands the encoder's lines to libprotobuf's own
 * JSON parser and compares serialized bytes, which catches text that looks plausible but reads
 * back as a different record.
 */
#include "event/json_encoder.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "event/example_events.h"
#include "pb/meteringevents.pb.h"

namespace event {
namespace {

using google::protobuf::Message;
using namespace meteringevents;

// Each raw-string piece ends with the separator's space where a member follows, because adjacent
// literals join with nothing between them. The timestamp is quoted and the version is not: 64-bit
// integers are JSON strings in the proto3 mapping, 32-bit ones are numbers.
constexpr char kV1Line[] =
    R"({"id":"0b6f2c4e-8d1a-4f3b-9e57-2a4c6d8e0f13", "timestamp":"1718000000123", )"
    R"("version":1, "serviceType":"TAVRIN", "serviceVersion":"7.2.17", )"
    R"("workloadCrn":"crn:example:cluster:0001", "clusterInstanceHeartbeat":)"
    R"({"clusterCrn":"crn:example:cluster:0001", "instances":[{"id":"i-0123456789abcdef0", )"
    R"("type":"m5.xlarge", "ipAddress":"10.x.y.z"}]}})";

// Adds the nested records the first line lacks. The closing }}} ends meteredResourceMetadata, then
// the heartbeat, then the event.
constexpr char kV3Line[] =
    R"({"id":"5d3a9c7e-1f2b-4a6c-8e0d-7b9f1a3c5e24", "timestamp":"1718000060123", )"
    R"("version":3, "serviceType":"QUARLIND", "serviceVersion":"1.19.3", )"
    R"("serviceConfiguration":{"serviceFeature":"SPARK3"}, "clusterInstanceHeartbeat":)"
    R"({"instances":[{"id":"i-0fedcba9876543210", "type":"r5.2xlarge", "ipAddress":"10.x.y.z", )"
    R"("additionalMetadata":{"hostGroupServiceFeature":"SPARK3"}}], "meteredResourceMetadata":)"
    R"({"crn":"crn:example:cluster:0002", "name":"analytics-de", )"
    R"("creatorCrn":"crn:example:user:0003", "environmentCrn":"crn:example:env:0004"}}})";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. After a
// failure the empty string still mismatches any expected line, since even an empty record encodes
// as {}.
std::string EncodeOk(const Message& message) {
  common::Result<std::string> encoded = EncodeJson(message);
  EXPECT_TRUE(encoded.ok()) << encoded.status().message();
  return encoded.ok() ? encoded.value() : std::string();
}

// C2 A0 is the UTF-8 form of the no-break space U+00A0. The literal is split after it because a
// hex escape takes every hex digit that follows, and the f of "field" is one.
std::string InvalidUtf8Error(const std::string& field) {
  return "proto:\xC2\xA0"
         "field " +
         field + " contains invalid UTF-8";
}

TEST(EncodeJsonTest, WorkedExamplesByteForByte) {
  EXPECT_EQ(EncodeOk(V1Event()), kV1Line);
  EXPECT_EQ(EncodeOk(V3Event()), kV3Line);
}

// A record built by a small filler, and the line it must encode to.
struct ValueCase {
  // Printed when the comparison fails, as the cases share one assertion.
  const char* label;
  // Returns the record through the Message base, so that one table can hold cases of different
  // record types.
  std::function<std::unique_ptr<Message>()> make;
  std::string want;
};

// Callers name Record explicitly: it cannot be deduced from a lambda, and the auto& fillers need a
// concrete type to be instantiated with. The unique_ptr to Record turns into one to Message when
// std::function returns it.
template <typename Record>
std::function<std::unique_ptr<Message>()> Fill(std::function<void(Record&)> fill) {
  // Captures fill by value, since the returned function runs after this call has ended.
  return [fill] {
    auto record = std::make_unique<Record>();
    fill(*record);
    return record;
  };
}

TEST(EncodeJsonTest, ValuesPresenceAndOrder) {
  const std::vector<ValueCase> cases = {
      {"empty event", Fill<MeteringEvent>([](auto&) {}), "{}"},
      {"defaults are absent", Fill<MeteringEvent>([](auto& e) {
         // Setting a proto3 scalar without explicit presence to its default is the same as not
         // setting it, so these three calls leave nothing to encode.
         e.set_version(0);
         e.set_servicetype(ServiceType::UNSET);
         e.set_id("");
       }),
       "{}"},
      {"attached empty sub-record", Fill<MeteringEvent>([](auto& e) {
         // Sub-records do track presence. The mutable_ call attaches one, so its member appears
         // although its own field is at the default and leaves only {}.
         e.mutable_serviceconfiguration()->set_servicefeature(ServiceFeature::UNSET);
       }),
       R"({"serviceConfiguration":{}})"},
      {"declaration order, not number order", Fill<MeteringEvent>([](auto& e) {
         // The setters run in an order that differs from the expected line, so output that
         // followed the order of assignment would fail as well.
         e.set_sourcejson("s");
         e.set_workloadcrn("w");
         e.mutable_serviceconfiguration()->set_servicefeature(ServiceFeature::KUDU);
         e.set_serviceversion("v");
       }),
       R"({"serviceVersion":"v", "serviceConfiguration":{"serviceFeature":"KUDU"}, )"
       R"("workloadCrn":"w", "sourceJson":"s"})"},
      {"payload member at its declared position", Fill<MeteringEvent>([](auto& e) {
         // The user payload has to land between workloadCrn and sourceJson, not after the plain
         // fields. Its repeated strings use the same ", " separator inside the array.
         e.set_sourcejson("s");
         e.set_workloadcrn("w");
         e.mutable_user()->add_userid("a");
         e.mutable_user()->add_userid("b");
       }),
       R"({"workloadCrn":"w", "user":{"userId":["a", "b"]}, "sourceJson":"s"})"},
      {"empty payload member", Fill<MeteringEvent>([](auto& e) { e.mutable_storageheartbeat(); }),
       R"({"storageHeartbeat":{}})"},
      {"max uint64 timestamp",
       Fill<MeteringEvent>([](auto& e) { e.set_timestamp(18446744073709551615u); }),
       R"({"timestamp":"18446744073709551615"})"},
      {"int32 extremes", Fill<NaafInvocation>([](auto& n) {
         // The full int32 range stays unquoted, in contrast to the uint64 case above, and
         // INT32_MIN must keep its sign and all ten digits.
         n.set_count(INT32_MAX);
         n.set_billedinvocations(INT32_MIN);
       }),
       R"({"count":2147483647, "billedInvocations":-2147483648})"},
      {"naaf invocation", Fill<NaafInvocation>([](auto& n) {
         n.set_id("n");
         // A negative count is not a default, so it is written.
         n.set_count(-5);
         n.set_starttimestamp(1);
         n.set_endtimestamp(10);
       }),
       R"({"id":"n", "count":-5, "startTimestamp":"1", "endTimestamp":"10"})"},
      {"enumeration names", Fill<MeteredResourceMetadataLite>([](auto& m) {
         // Filled in reverse of the expected order. The enumeration comes out by name, "GCP",
         // rather than by number.
         m.set_creatorcrn("c");
         m.set_platform(Platform::GCP);
         m.set_crn("r");
       }),
       R"({"crn":"r", "platform":"GCP", "creatorCrn":"c"})"},
      {"enumeration number without a row",
       Fill<MeteringEvent>([](auto& e) { e.set_servicetype(static_cast<ServiceType::Value>(42)); }),
       R"({"serviceType":42})"},
      {"negative enumeration number",
       Fill<Storage>([](auto& s) { s.set_type(static_cast<StorageType::Value>(-7)); }),
       R"({"type":-7})"},
      {"storage", Fill<Storage>([](auto& s) {
         s.set_type(StorageType::EBS);
         s.set_id("vol");
         s.set_sizeinmb(512.5);
         s.set_description("d");
       }),
       R"({"type":"EBS", "id":"vol", "sizeInMB":512.5, "description":"d"})"},
      {"two instances", Fill<ClusterInstanceHeartbeat>([](auto& h) {
         // The second instance is left empty and must still appear as {}, because dropping it
         // would change the length of the array.
         h.add_instances()->set_id("a");
         h.add_instances();
         h.mutable_meteredresourcemetadata();
       }),
       R"({"instances":[{"id":"a"}, {}], "meteredResourceMetadata":{}})"},
      {"nested arrays of records", Fill<MeteringEvents>([](auto& m) {
         m.add_events();
         // Event 0 stays empty while event 1 gets two invocations, the second of them empty.
         // Separators and empty elements are thus checked at two array depths at once.
         m.add_events()->mutable_naafheartbeat()->add_naafinvocations()->set_count(1);
         m.mutable_events(1)->mutable_naafheartbeat()->add_naafinvocations();
       }),
       R"({"events":[{}, {"naafHeartbeat":{"naafInvocations":[{"count":1}, {}]}}]})"},
      {"compute resources", Fill<ComputeResourceHeartbeat>([](auto& h) {
         ComputeResource* r = h.add_computeresources();
         r->set_id("c");
         r->set_numcores(4);
         r->set_gbmem(15.25);
       }),
       R"({"computeResources":[{"id":"c", "numCores":4, "gbMem":15.25}]})"},
      {"instance additional metadata",
       Fill<Instance>([](auto& i) { i.mutable_additionalmetadata()->set_hostgroup("hg"); }),
       R"({"additionalMetadata":{"hostGroup":"hg"}})"},
  };
  // A mismatch does not stop the loop, so one run reports every failing case.
  for (const ValueCase& c : cases) {
    EXPECT_EQ(EncodeOk(*c.make()), c.want) << c.label;
  }
}

// Magnitudes from 1e-6 up to but not including 1e21 are written in plain decimal, and others with
// an exponent that has a sign and no padding zeros. The nextafter cases sit one representable
// double below each limit: just under 1e-6 gives 9.999999999999997e-7, while just under 1e21 still
// gives 999999999999999900000.
TEST(EncodeJsonTest, DoublesInShortestRoundTripForm) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string want;  // the numCores value, or "" when the field is absent
  };
  // Negative zero is written because its bits differ from the default +0.0, which is left out. In
  // plain form the shortest digits are padded with zeros: 1.2345678901234568e20 has 17 digits and
  // four zeros follow. NaN and the infinities carry their own quotes here, as JSON has no number
  // for them.
  const Case cases[] = {
      {0.0, ""},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.25e-6, "0.00000125"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {kNaN, R"("NaN")"},
      {kInf, R"("Infinity")"},
      {-kInf, R"("-Infinity")"},
  };
  for (const Case& c : cases) {
    ComputeResource resource;
    resource.set_numcores(c.value);
    // An empty want stands for an absent field, which leaves the whole record as {}.
    const std::string want = c.want.empty() ? "{}" : R"({"numCores":)" + c.want + "}";
    EXPECT_EQ(EncodeOk(resource), want) << c.want;
  }
}

// Quotes, backslashes and control characters below 0x20 are escaped. Slash, <, >, &, DEL and
// well-formed multi-byte text pass through unchanged, U+2028 and U+2029 included.
TEST(EncodeJsonTest, StringEscaping) {
  struct Case {
    std::string text;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"(\u0000\u0001\u000b\u001b\u001f)"},
      {"a\"b\\c\td\x1f<e&\xC3\xA9", "a\\\"b\\\\c\\td\\u001f<e&\xC3\xA9"},
      {"/<>&' \x7f", "/<>&' \x7f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},                  // U+2028, U+2029
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                          // U+FFFD
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},                                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},                  // U+0800, U+D7FF
      {"\xEE\x80\x80\xEF\xBF\xBF", "\xEE\x80\x80\xEF\xBF\xBF"},                  // U+E000, U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000..
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80\n", "\xE4\xB8\xAD\xF0\x9F\x98\x80\\n"},
      // Longer texts go eight bytes at a time; hits at each position of a word.
      {"0123456789abcdef\"", "0123456789abcdef\\\""},
      {"0123456\x01"
       "89abcdefg",
       "0123456\\u000189abcdefg"},
      {"01234567\\", "01234567\\\\"},
      {"0123456789\tabcdefghij", "0123456789\\tabcdefghij"},
      {"0123456789abcdefgh\xC3\xA9", "0123456789abcdefgh\xC3\xA9"},
  };
  for (const Case& c : cases) {
    MeteringEvent event;
    event.set_serviceversion(c.text);
    EXPECT_EQ(EncodeOk(event), R"({"serviceVersion":")" + c.want + "\"}") << c.want;
  }
}

TEST(EncodeJsonTest, MalformedUtf8FailsNamingTheField) {
  // The cases sit next to the limits of the valid ranges in the escaping table: E0 9F BF is
  // rejected where E0 A0 80 passes, ED A0 80 where ED 9F BF passes, and F4 90 80 80 where F4 8F BF
  // BF passes.
  const std::string malformed[] = {
      "\x80",                    // stray continuation
      "ok\xBF",                  // stray continuation after text
      "\xC3",                    // truncated at the end
      "\xE2\x82",                // truncated three-byte sequence
      "\xE2\x82x",               // truncated, followed by ASCII
      "\xF0\x9F\x98",            // truncated four-byte sequence
      "\xC3\xC3\xA9",            // lead byte followed by a lead byte
      "\xC0\xAF",                // overlong '/'
      "\xC1\xBF",                // overlong two-byte
      "\xE0\x80\xAF",            // overlong three-byte
      "\xE0\x9F\xBF",            // overlong three-byte, highest
      "\xF0\x80\x80\xAF",        // overlong four-byte
      "\xF0\x8F\xBF\xBF",        // overlong four-byte, highest
      "\xED\xA0\x80",            // surrogate U+D800
      "\xED\xBF\xBF",            // surrogate U+DFFF
      "\xF4\x90\x80\x80",        // U+110000
      "\xF5\x80\x80\x80",        // lead byte beyond U+10FFFF
      "\xFE",                    // never valid
      "\xFF",                    // never valid
      "0123456789abcdef\xFF",    // after whole words of ASCII
      "01234567\xC3",            // truncated at the end of a word
      "012345678\xED\xA0\x80z",  // surrogate inside the last word
  };
  // The bad text goes into a record nested three levels below the event, so the failure has to
  // travel out through an array and two enclosing records.
  for (const std::string& text : malformed) {
    MeteringEvent event = V3Event();
    event.mutable_clusterinstanceheartbeat()
        ->mutable_instances(0)
        ->mutable_additionalmetadata()
        ->set_hostgroupservicefeature(text);
    common::Result<std::string> encoded = EncodeJson(event);
    // PrintToString escapes the malformed bytes, keeping the failure output readable.
    ASSERT_FALSE(encoded.ok()) << testing::PrintToString(text);
    // The error names the record type that declares the field plus its JSON name, not the path
    // from the outer event.
    EXPECT_EQ(encoded.status().message(),
              InvalidUtf8Error("meteringevents.AdditionalMetadata.hostGroupServiceFeature"));
  }
}

// Each step adds a bad field that is encoded earlier than those already present, and the earlier
// ones stay bad. The reported name must move forward each time.
TEST(EncodeJsonTest, MalformedUtf8ReportsFirstFieldInEncodingOrder) {
  const std::string bad = "\xFF";
  MeteringEvent event = V1Event();
  // Set first but encoded last, so reporting by order of assignment would name sourceJson. Among
  // the instances, the ipAddress of element 0 comes before the id of element 1.
  event.set_sourcejson(bad);
  event.mutable_clusterinstanceheartbeat()->mutable_instances(0)->set_ipaddress(bad);
  event.mutable_clusterinstanceheartbeat()->add_instances()->set_id(bad);
  EXPECT_EQ(EncodeJson(event).status().message(),
            InvalidUtf8Error("meteringevents.Instance.ipAddress"));

  event.set_workloadcrn(bad);  // declared before the payload, numbered after serviceVersion
  EXPECT_EQ(EncodeJson(event).status().message(),
            InvalidUtf8Error("meteringevents.MeteringEvent.workloadCrn"));

  event.set_serviceversion(bad);
  EXPECT_EQ(EncodeJson(event).status().message(),
            InvalidUtf8Error("meteringevents.MeteringEvent.serviceVersion"));

  // For a repeated field the error carries the field name alone, without the index of the bad
  // element.
  User user;
  user.add_userid("fine");
  user.add_userid(bad);
  EXPECT_EQ(EncodeJson(user).status().message(), InvalidUtf8Error("meteringevents.User.userId"));
}

// Every record of the schema with every field set, including the forms that
// are easy to get wrong: unknown enumeration numbers, signed zero, NaN,
// exponents, escapes and non-ASCII text.
MeteringEvents EveryRecordFilled() {
  // The round-trip test picks events 2 and 3 by index as the ones holding user and
  // computeResourceHeartbeat, so new events belong at the end.
  MeteringEvents events;
  *events.add_events() = V1Event();
  *events.add_events() = V3Event();

  MeteringEvent* with_user = events.add_events();
  // A raw literal, so the \n is a backslash and a letter: the text needs both its quotes and its
  // backslash escaped.
  with_user->set_sourcejson(R"({"k": "v\n"})");
  with_user->set_servicetype(static_cast<ServiceType::Value>(42));
  with_user->mutable_serviceconfiguration()->set_servicefeature(
      static_cast<ServiceFeature::Value>(-3));
  User* user = with_user->mutable_user();
  user->set_clustercrn("crn:\x01\xE2\x80\xA8");
  user->add_userid("u1");
  user->add_userid("\xC3\xBC\xF0\x9F\x98\x80");
  user->mutable_meteredresourcemetadata()->set_environmentcrn("env");

  MeteringEvent* with_compute = events.add_events();
  ComputeResourceHeartbeat* compute = with_compute->mutable_computeresourceheartbeat();
  // No -0 here: libprotobuf's parser reads the number -0 as +0. The value
  // table above pins the text "-0".
  for (double value : {1.5e-7, 1e21, 123456789012345680000.0, 5e-324, 0.1}) {
    ComputeResource* resource = compute->add_computeresources();
    resource->set_id("r");
    resource->set_numcores(value);
    // Negating the value puts each number form through its negative side too.
    resource->set_gbmem(-value);
  }
  compute->add_computeresources()->set_numcores(std::numeric_limits<double>::quiet_NaN());
  compute->add_computeresources()->set_gbmem(-std::numeric_limits<double>::infinity());

  MeteringEvent* with_naaf = events.add_events();
  NaafHeartbeat* naaf = with_naaf->mutable_naafheartbeat();
  NaafInvocation* invocation = naaf->add_naafinvocations();
  invocation->set_id("n");
  invocation->set_count(INT32_MIN);
  invocation->set_billedinvocations(7);
  // UINT64_MAX exceeds what a double holds exactly, so it survives the trip only as a quoted
  // string.
  invocation->set_starttimestamp(UINT64_MAX);
  invocation->set_endtimestamp(1);
  MeteredResourceMetadataLite* lite = naaf->mutable_meteredresourcemetadata();
  lite->set_crn("c");
  lite->set_name("n");
  lite->set_platform(Platform::AZURE);
  lite->set_creatorcrn("cc");

  MeteringEvent* with_storage = events.add_events();
  StorageHeartbeat* storage = with_storage->mutable_storageheartbeat();
  Storage* volume = storage->add_storages();
  volume->set_type(StorageType::S3);
  volume->set_id("s");
  volume->set_sizeinmb(1e-300);
  volume->set_description("<&>");
  storage->add_storages()->set_type(static_cast<StorageType::Value>(9));
  storage->mutable_meteredresourcemetadata();

  // An empty record three levels down: presence alone must survive encoding and parsing, as there
  // is no field value to show for it.
  events.add_events()
      ->mutable_clusterinstanceheartbeat()
      ->add_instances()
      ->mutable_additionalmetadata();
  events.add_events();
  return events;
}

// Serializes to bytes for comparison, in deterministic mode so that equal records give equal
// output.
std::string DeterministicBytes(const Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  // The string stream enlarges the string ahead of what is written. Trim gives back the unused
  // tail, which has to happen before bytes is returned.
  coded.Trim();
  return bytes;
}

TEST(EncodeJsonTest, LibprotobufReadsOurLinesBackToTheSameRecord) {
  const MeteringEvents all = EveryRecordFilled();
  // These pointers, and those added below, refer into all, which must stay alive and unmodified
  // while they are used.
  std::vector<const Message*> records = {&all};
  for (const MeteringEvent& event : all.events()) records.push_back(&event);
  records.push_back(&all.events(2).user());
  records.push_back(&all.events(3).computeresourceheartbeat());

  for (const Message* record : records) {
    const std::string line = EncodeOk(*record);
    // An empty record of the same concrete type, so one loop serves events, users and heartbeats.
    std::unique_ptr<Message> parsed(record->New());
    const auto status = google::protobuf::util::JsonStringToMessage(line, parsed.get());
    ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << line;
    // Byte comparison tells -0 from 0 and compares NaN bit patterns.
    EXPECT_EQ(DeterministicBytes(*parsed), DeterministicBytes(*record)) << line;
  }
}

// Kinds that the metering schema never uses have no text here; they fail
// rather than come out in a form that a peer would misread.
TEST(EncodeJsonTest, KindsOutsideTheSchemaFailWithoutText) {
  // A well-known type has its own special JSON form in the proto3 mapping, so writing it as an
  // ordinary object with a seconds member would mislead a reader.
  google::protobuf::Timestamp timestamp;
  timestamp.set_seconds(1);
  EXPECT_FALSE(EncodeJson(timestamp).ok());

  // Describes a one-field schema at run time, which gives the test a bytes field without another
  // generated record.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(name: "other.proto"
           package: "other"
           syntax: "proto3"
           message_type {
             name: "Blob"
             field {
               name: "data"
               number: 1
               type: TYPE_BYTES
               label: LABEL_OPTIONAL
               json_name: "data"
             }
           })pb",
      &file));
  // Declaration order matters here: blob is destroyed first, then the factory that owns its
  // prototype, then the pool that owns the descriptors both rely on.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<Message> blob(factory.GetPrototype(built->message_type(0))->New());
  // The data field was not set, so the failure comes from the kind of the field and not from its
  // contents.
  EXPECT_EQ(EncodeJson(*blob).status().message(),
            "proto:\xC2\xA0"
            "field other.Blob.data has no JSON form in this encoder");
}

}  // namespace
}  // namespace event
