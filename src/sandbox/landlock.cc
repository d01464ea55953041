/*
 * Turns a policy into a Landlock ruleset and puts it on the calling thread. The kernel's version
 * is asked first and the policy cut down to the rights that version knows, so an older kernel
 * enforces less instead of refusing it all. Then the order is fixed: create the ruleset, add the
 * path and port rules, set no_new_privs, restrict. An error on the way returns before the
 * restriction takes hold.
 */
#include "sandbox/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/strings.h"
#include "common/unique_fd.h"

namespace sandbox {
namespace {

// The kernel's structures as of version 6; older kernels take the shorter
// prefix they know as long as the rest is zero. Spelled out here because
// the distribution's header stops at version 2.
struct RulesetAttr {
  // A handled right is denied wherever no rule grants it; a right left out here stays
  // unrestricted.
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed to 12 bytes, as the kernel lays it out; padding would make it 16.
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};

constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Rights that apply to a file, not only to a directory.
constexpr uint64_t kFileAccess =
    fs::kExecute | fs::kWriteFile | fs::kReadFile | fs::kTruncate | fs::kIoctlDev;

long createRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

common::Status error(const char* call, int error_number) {
  return common::Status::Error(common::SystemError(call, "landlock", error_number));
}

// The kernel refuses a rule with rights the ruleset doesn't handle, with directory rights on a
// file, or with none at all, so the rights are masked first and an empty rule is skipped.
common::Status addPathRule(int ruleset, const PathRule& rule, uint64_t handled) {
  // O_PATH needs no read permission on the file, and the descriptor ties the check and the rule to
  // the same object.
  common::UniqueFd path(open(rule.path.c_str(), O_PATH | O_CLOEXEC));
  if (!path.valid()) return common::Status();  // nothing there to grant
  struct stat info;
  if (fstat(path.get(), &info) != 0) return common::Status();
  PathBeneathAttr attr{};
  attr.allowed_access = rule.access & handled;
  if (!S_ISDIR(info.st_mode)) attr.allowed_access &= kFileAccess;
  if (attr.allowed_access == 0) return common::Status();
  attr.parent_fd = path.get();
  if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    return common::Status::Error(common::SystemError("landlock_add_rule", rule.path, errno));
  }
  return common::Status();
}

common::Status addPortRule(int ruleset, uint16_t port) {
  NetPortAttr attr{net::kConnectTcp, port};
  if (syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &attr, 0) != 0) {
    return error("landlock_add_rule", errno);
  }
  return common::Status();
}

}  // namespace

int LandlockAbi() {
  // With this flag the call returns the version and creates nothing; an error, as where Landlock
  // is missing or disabled, becomes 0.
  long abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

uint64_t HandledFsAccess(int abi) {
  if (abi <= 0) return 0;
  // Sets each bit up to kMakeSym: with bit 12, as in the kernel's interface, that is bits 0 to 12.
  uint64_t access = (fs::kMakeSym << 1) - 1;  // version 1
  if (abi >= 2) access |= fs::kRefer;
  if (abi >= 3) access |= fs::kTruncate;
  if (abi >= 5) access |= fs::kIoctlDev;
  return access;
}

common::Result<int> EnforceLandlock(const LandlockPolicy& policy) {
  const int abi = LandlockAbi();
  if (abi == 0) return 0;
  RulesetAttr attr{};
  attr.handled_access_fs = policy.handled_fs & HandledFsAccess(abi);
  // Below version 4 this stays 0, so TCP is unrestricted and no port rule is added.
  if (abi >= 4) attr.handled_access_net = policy.handled_net & (net::kBindTcp | net::kConnectTcp);
  if (abi >= 6 && policy.scope_signals) attr.scoped = kScopeSignal;
  // Only as long a structure as the version reads.
  const size_t size = abi >= 6   ? sizeof attr
                      : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                 : sizeof attr.handled_access_fs;
  // The size is 8 bytes below version 4, 16 for 4 and 5, and 24 from 6 on.
  common::UniqueFd ruleset(static_cast<int>(createRuleset(&attr, size, 0)));
  if (!ruleset.valid()) return error("landlock_create_ruleset", errno);
  for (const PathRule& rule : policy.paths) {
    common::Status added = addPathRule(ruleset.get(), rule, attr.handled_access_fs);
    if (!added.ok()) return added;
  }
  // With no ports listed, every TCP connect is refused.
  if ((attr.handled_access_net & net::kConnectTcp) != 0) {
    for (uint16_t port : policy.connect_ports) {
      common::Status added = addPortRule(ruleset.get(), port);
      if (!added.ok()) return added;
    }
  }
  // Landlock needs either this or CAP_SYS_ADMIN; the daemon wants it anyway.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return error("prctl", errno);
  // Binds this thread and what it starts later, not threads already running, and can't be undone.
  if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return error("landlock_restrict_self", errno);
  }
  return abi;
}

}  // namespace sandbox
