// Fuzzes the event JSON encoder and the stamped event line. Not part of the
// normal build: the fuzz preset builds it, scripts/fuzz.sh runs it.
// The input fills any record of the metering schema (every field kind, texts
// of arbitrary bytes, numbers at their edges, sub-records a few levels deep).
// Checks, besides memory safety:
//  - the encoding fails exactly when a text of the record is not well-formed
//    UTF-8, and otherwise is well-formed UTF-8 that libprotobuf's own JSON
//    reader turns back into an equal record;
//  - for a MeteringEvent, the line stamped by EventLine is byte-identical to
//    the encoding of the stamped copy.
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "event/event_line.h"
#include "event/json_encoder.h"
#include "pb/meteringevents.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int kMaxDepth = 3;
constexpr int kMaxRepeated = 3;

// Whether every text in the record is well-formed, as the encoder must see it.
bool AllTextsValid(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!common::IsValidUtf8(reflection->GetRepeatedString(message, field, i))) return false;
        }
      } else if (!common::IsValidUtf8(reflection->GetString(message, field))) {
        return false;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!AllTextsValid(reflection->GetRepeatedMessage(message, field, i))) return false;
        }
      } else if (!AllTextsValid(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

double PickDouble(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return 1e21;
    case 3:
      return 1e-7;
    default:
      return input.ConsumeFloatingPoint<double>();  // includes NaN and infinities
  }
}

void Fill(FuzzedDataProvider& input, Message* message, int depth);

void SetOne(FuzzedDataProvider& input, Message* message, const FieldDescriptor* field, int depth) {
  const Reflection* r = message->GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text = input.ConsumeRandomLengthString(64);
      repeated ? r->AddString(message, field, text) : r->SetString(message, field, text);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = input.ConsumeIntegral<int32_t>();
      repeated ? r->AddInt32(message, field, v) : r->SetInt32(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = input.ConsumeIntegral<uint64_t>();
      repeated ? r->AddUInt64(message, field, v) : r->SetUInt64(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = PickDouble(input);
      repeated ? r->AddDouble(message, field, v) : r->SetDouble(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int v = input.ConsumeIntegralInRange<int>(-2, 20);  // rows and numbers without one
      repeated ? r->AddEnumValue(message, field, v) : r->SetEnumValue(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (depth >= kMaxDepth) break;
      Message* child = repeated ? r->AddMessage(message, field) : r->MutableMessage(message, field);
      Fill(input, child, depth + 1);
      break;
    }
    default:
      break;  // the schema has no other kinds
  }
}

void Fill(FuzzedDataProvider& input, Message* message, int depth) {
  const Descriptor* descriptor = message->GetDescriptor();
  for (int i = 0; i < descriptor->field_count() && input.remaining_bytes() > 0; ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    int count = field->is_repeated() ? input.ConsumeIntegralInRange<int>(0, kMaxRepeated)
                                     : input.ConsumeBool();
    for (int k = 0; k < count; ++k) SetOne(input, message, field, depth);
  }
}

std::unique_ptr<Message> NewRecord(FuzzedDataProvider& input) {
  const google::protobuf::FileDescriptor* file =
      meteringevents::MeteringEvent::descriptor()->file();
  const Descriptor* descriptor =
      file->message_type(input.ConsumeIntegralInRange<int>(0, file->message_type_count() - 1));
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// libprotobuf's reader takes a written -0 as the default, absent: the same
// record for this comparison.
void ClearNegativeZeros(Message* message) {
  const Reflection* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && !field->is_repeated()) {
      double value = reflection->GetDouble(*message, field);
      if (value == 0 && std::signbit(value)) reflection->ClearField(message, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          ClearNegativeZeros(reflection->MutableRepeatedMessage(message, field, i));
        }
      } else {
        ClearNegativeZeros(reflection->MutableMessage(message, field));
      }
    }
  }
}

void CheckReadsBack(const Message& original, const std::string& json) {
  std::unique_ptr<Message> message(original.New());
  message->CopyFrom(original);
  ClearNegativeZeros(message.get());
  std::unique_ptr<Message> parsed(original.New());
  auto status = google::protobuf::util::JsonStringToMessage(json, parsed.get());
  if (!status.ok()) {
    fprintf(stderr, "libprotobuf cannot read %s: %s\n", json.c_str(), status.ToString().c_str());
    abort();
  }
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (!differencer.Compare(*message, *parsed)) {
    fprintf(stderr, "%s reads back as %s\n", message->ShortDebugString().c_str(),
            parsed->ShortDebugString().c_str());
    abort();
  }
}

void CheckStampedLine(const meteringevents::MeteringEvent& event, FuzzedDataProvider& input) {
  common::Result<event::EventLine> line = event::EventLine::Create(event);
  if (!line.ok()) abort();  // the event encoded, so its line does
  const std::string id = "0b6f2c4e-8d1a-4f3b-9e57-2a4c6d8e0f13";
  const uint64_t timestamp = input.ConsumeIntegral<uint64_t>();
  meteringevents::MeteringEvent stamped = event;
  stamped.set_id(id);
  stamped.set_timestamp(timestamp);
  std::string text;
  line->Reserve(&text, 0);
  line->Stamp(id, timestamp, &text);
  if (text != event::EncodeJson(stamped).value()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::unique_ptr<Message> record = NewRecord(input);
  Fill(input, record.get(), 0);
  common::Result<std::string> json = event::EncodeJson(*record);
  const bool valid = AllTextsValid(*record);
  if (json.ok() != valid) abort();
  if (!json.ok()) return 0;
  if (!common::IsValidUtf8(*json)) abort();
  CheckReadsBack(*record, *json);
  if (auto* event = dynamic_cast<meteringevents::MeteringEvent*>(record.get())) {
    CheckStampedLine(*event, input);
  }
  return 0;
}
