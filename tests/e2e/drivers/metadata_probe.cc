// Runs the metadata lookup with the production hosts and prints its outcome
// on standard output, one line:
//   metadata {InstanceId:... InstanceType:... InstanceIp:...}
//   error <text>
//   none
#include <cstdio>
#include <memory>

#include "common/logger.h"
#include "instancemetadata/instancemetadata.h"

int main() {
  common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  instancemetadata::LookupOutcome outcome = instancemetadata::LookupMetadata();
  switch (outcome.kind()) {
    case instancemetadata::LookupOutcome::Kind::kFound: {
      const instancemetadata::InstanceMetadata& found = outcome.metadata();
      std::printf("metadata {InstanceId:%s InstanceType:%s InstanceIp:%s}\n",
                  found.InstanceId.c_str(), found.InstanceType.c_str(), found.InstanceIp.c_str());
      break;
    }
    case instancemetadata::LookupOutcome::Kind::kRequestError:
      std::printf("error %s\n", outcome.error().message().c_str());
      break;
    case instancemetadata::LookupOutcome::Kind::kNothingFound:
      std::printf("none\n");
      break;
  }
  return 0;
}
