#include "sandbox/confine.h"

#include <elf.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/file_system.h"
#include "output/backups.h"
#include "sandbox/landlock.h"
#include "sandbox/seccomp_filter.h"

namespace sandbox {
namespace {

constexpr mode_t kDirectoryMode = 0755;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string parentOf(const std::string& absolute) {
  const size_t slash = absolute.find_last_of('/');
  if (slash == std::string::npos || absolute == "/") return std::string();
  return slash == 0 ? std::string("/") : absolute.substr(0, slash);
}

std::string outputFileName(const output::RotatingFile::Options& output) {
  return output.path.empty() ? output::DefaultFileName(*output.environment) : output.path;
}

// The output file's directory may create, write, rename and remove files;
// its parent may only make it again. An output file that is a symbolic link
// is written where it points. A directory that can't be made now (a file in
// its way, a parent not mounted yet) would be made later outside any rule,
// and the file could then never be written: the file-system layer is left
// out instead (false), as where the kernel has none.
bool addOutputRules(const output::RotatingFile::Options& output, std::vector<PathRule>& rules) {
  const std::string dir = realPath(PrepareOutputDirectory(output));
  struct stat info;
  if (dir.empty() || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  rules.push_back({dir, fs::kOutput});
  if (std::string parent = parentOf(dir); !parent.empty()) rules.push_back({parent, fs::kMakeDir});
  const std::string target = realPath(outputFileName(output));
  if (!target.empty() && parentOf(target) != dir) rules.push_back({parentOf(target), fs::kOutput});
  return true;
}

// The sanitizer runtimes read their own maps and threads there.
void addSanitizerRules(std::vector<PathRule>& rules) {
  if (BuildSanitizerCalls() == SanitizerCalls::kAllow) {
    rules.push_back({"/proc/" + std::to_string(getpid()), fs::kRead});
  }
}

// The program interpreter (dynamic loader) this program was started with;
// the emitter, built alike, is started with the same one.
int findInterpreter(dl_phdr_info* info, size_t, void* found) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_INTERP) {
      *static_cast<std::string*>(found) =
          reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
      return 1;
    }
  }
  return 1;  // only the program itself, the first object, is looked at
}

std::string programInterpreter() {
  std::string interpreter;
  dl_iterate_phdr(findInterpreter, &interpreter);
  return interpreter;
}

Confinement enforce(const LandlockPolicy& policy) {
  Confinement applied;
  common::Result<int> abi = EnforceLandlock(policy);
  if (abi.ok()) {
    applied.landlock_abi = *abi;
  } else {
    applied.landlock_error = abi.status();
  }
  // Set by the ruleset; set here too where there is none.
  if (applied.landlock_abi == 0) prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  applied.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  return applied;
}

}  // namespace

std::string PrepareOutputDirectory(const output::RotatingFile::Options& output) {
  const std::string dir = output::FileNames::FromPath(outputFileName(output)).dir;
  // A failure shows at the first write, which tries again and says why.
  (void)common::MakeDirectories(dir, kDirectoryMode);
  return dir;
}

Confinement ConfineSteadyState(const output::RotatingFile::Options& output) {
  // Built first: the ruleset keeps the builder from loading libseccomp.
  common::Result<SeccompProgram> program = BuildSteadyStateFilter();
  // libc reads the time zone once, at the first time conversion (a backup's
  // name, although in UTC, is one): read it now, while it can be.
  tzset();
  LandlockPolicy policy;
  policy.handled_fs = ~uint64_t{0};
  policy.handled_net = net::kBindTcp | net::kConnectTcp;
  policy.scope_signals = true;
  if (!addOutputRules(output, policy.paths)) policy.handled_fs = 0;
  addSanitizerRules(policy.paths);
  Confinement applied = enforce(policy);
  common::Status filtered = program.ok() ? InstallFilter(*program) : program.status();
  applied.seccomp = filtered.ok();
  if (!filtered.ok()) applied.seccomp_error = filtered;
  return applied;
}

Confinement ConfineStartUp(const output::RotatingFile::Options& output, const StartUpPaths& paths,
                           const std::vector<uint16_t>& ports) {
  LandlockPolicy policy;
  policy.handled_fs = ~uint64_t{0};
  policy.handled_net = net::kConnectTcp;
  policy.connect_ports = ports;
  // The libraries (and the resolver's modules, loaded on demand).
  for (const char* dir : {"/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib"}) {
    policy.paths.push_back({dir, fs::kRead});
  }
  // The resolver's and TLS's files.
  for (const char* file :
       {"/etc/ld.so.cache", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf",
        "/etc/host.conf", "/etc/gai.conf", "/etc/services", "/etc/ssl", "/etc/pki",
        "/usr/share/ca-certificates", "/usr/local/share/ca-certificates", "/dev/urandom",
        // Certificates are checked against the time, which reads the zone.
        "/etc/localtime", "/usr/share/zoneinfo"}) {
    policy.paths.push_back({file, fs::kRead});
  }
  policy.paths.push_back({"/dev/null", fs::kRead | fs::kWriteFile});
  policy.paths.push_back({paths.service_account_dir, fs::kRead});
  for (const std::string& library : paths.libraries) policy.paths.push_back({library, fs::kRead});
  if (!paths.emitter.empty()) {
    policy.paths.push_back({paths.emitter, fs::kExecute | fs::kReadFile});
    // Starting a dynamically linked program executes its loader too.
    if (std::string loader = programInterpreter(); !loader.empty()) {
      policy.paths.push_back({loader, fs::kExecute | fs::kReadFile});
    }
  }
  if (!addOutputRules(output, policy.paths)) policy.handled_fs = 0;
  addSanitizerRules(policy.paths);
  return enforce(policy);
}

}  // namespace sandbox
