// Test-only: runs the metadata lookup with the production hosts and prints
// its outcome on standard output, one line:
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
  if (outcome.metadata) {
    std::printf("metadata {InstanceId:%s InstanceType:%s InstanceIp:%s}\n",
                outcome.metadata->InstanceId.c_str(), outcome.metadata->InstanceType.c_str(),
                outcome.metadata->InstanceIp.c_str());
  } else if (!outcome.error.ok()) {
    std::printf("error %s\n", outcome.error.message().c_str());
  } else {
    std::printf("none\n");
  }
  return 0;
}
