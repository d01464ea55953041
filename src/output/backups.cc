#include "output/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/descriptors.h"
#include "common/strings.h"

namespace output {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::string_view kDefaultFileSuffix = "-events.log";
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr size_t kTimeStampLength = 23;

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view directoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : dir;
}

std::string formatTimeStamp(std::chrono::system_clock::time_point time) {
  using std::chrono::floor;
  auto millis = floor<std::chrono::milliseconds>(time.time_since_epoch());
  auto seconds = floor<std::chrono::seconds>(millis);
  std::time_t unix_seconds = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&unix_seconds, &utc);
  return common::StringPrintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                              static_cast<int>((millis - seconds).count()));
}

// Reads `count` decimal digits at text[pos], or nullopt when any is not one.
std::optional<int> digits(std::string_view text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Milliseconds since the epoch of an exact "YYYY-MM-DDTHH-MM-SS.mmm" UTC time.
std::optional<int64_t> parseTimeStamp(std::string_view text) {
  if (text.size() != kTimeStampLength) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' || text[16] != '-' ||
      text[19] != '.') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  auto millis = digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto time = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
              std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
              std::chrono::milliseconds(*millis);
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

bool isDirectory(const std::string& dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info;
  return lstat(JoinPath(dir, entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct Backup {
  std::string name;
  int64_t time_millis;
  // Its place among this process's backups (later made, higher), or -1 for
  // a backup it did not make.
  int64_t made_rank = -1;
};

std::string_view withoutCompressedSuffix(std::string_view name) {
  if (name.ends_with(kCompressedSuffix)) name.remove_suffix(kCompressedSuffix.size());
  return name;
}

// Whether a is newer than b: whatever this process made ranks above the rest,
// so that a clock stepped back, or a foreign file dated in the future, never
// costs the latest lines.
bool newerThan(const Backup& a, const Backup& b) {
  if (a.made_rank != b.made_rank) return a.made_rank > b.made_rank;
  return a.time_millis > b.time_millis;
}

std::vector<Backup> listBackups(const FileNames& names) {
  std::vector<Backup> backups;
  common::UniqueDir dir = OpenDirectoryAboveStdio(names.dir);
  if (!dir.valid()) return backups;
  while (const dirent* entry = readdir(dir.get())) {
    if (isDirectory(names.dir, *entry)) continue;
    if (std::optional<int64_t> time = names.BackupTime(entry->d_name)) {
      backups.push_back({entry->d_name, *time});
    }
  }
  return backups;
}

}  // namespace

FileNames FileNames::FromPath(std::string_view path) {
  FileNames names;
  names.filename = std::string(path);
  names.dir = std::string(directoryOf(path));
  std::string_view base = lastElement(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  names.stem = std::string(base.substr(0, dot));
  names.extension = std::string(base.substr(dot));
  return names;
}

std::string FileNames::BackupPath(std::chrono::system_clock::time_point time) const {
  return JoinPath(dir, stem + "-" + formatTimeStamp(time) + extension);
}

std::optional<int64_t> FileNames::BackupTime(std::string_view entry_name) const {
  std::string prefix = stem + "-";
  if (!entry_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = entry_name.substr(prefix.size());
  for (std::string suffix : {extension, extension + std::string(kCompressedSuffix)}) {
    if (rest.size() >= suffix.size() && rest.ends_with(suffix)) {
      std::optional<int64_t> time = parseTimeStamp(rest.substr(0, rest.size() - suffix.size()));
      if (time) return time;
    }
  }
  return std::nullopt;
}

std::string DefaultFileName(const common::Environment& environment) {
  std::string dir = environment.Get("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  std::string program = environment.ProgramName();
  return JoinPath(dir, std::string(lastElement(program)) + std::string(kDefaultFileSuffix));
}

common::UniqueDir OpenDirectoryAboveStdio(const std::string& path) {
  common::UniqueFd fd = common::OpenAboveStdio(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.valid()) return common::UniqueDir();
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return common::UniqueDir();
  fd.release();  // the stream owns it now
  return common::UniqueDir(dir);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

void RemoveExcessBackups(const FileNames& names, int64_t backups_to_keep,
                         const std::vector<std::string>& made) {
  if (backups_to_keep == 0) return;
  std::vector<Backup> backups = listBackups(names);
  if (backups_to_keep < 0 || static_cast<uint64_t>(backups_to_keep) >= backups.size()) return;
  for (Backup& backup : backups) {
    const std::string_view name = withoutCompressedSuffix(backup.name);
    // The latest made are at the end; the list is no longer than the keep-count.
    for (size_t i = made.size(); i-- > 0;) {
      if (made[i] == name) {
        backup.made_rank = static_cast<int64_t>(i);
        break;
      }
    }
  }
  std::sort(backups.begin(), backups.end(), newerThan);
  // A backup and its compressed twin share one name once ".gz" is dropped,
  // so they count as one. Past the keep-count, everything older goes.
  std::set<std::string, std::less<>> kept;
  for (const Backup& backup : backups) {
    kept.emplace(withoutCompressedSuffix(backup.name));
    if (kept.size() > static_cast<uint64_t>(backups_to_keep)) {
      unlink(JoinPath(names.dir, backup.name).c_str());
    }
  }
}

BackupCleaner::BackupCleaner(FileNames names, int64_t backups_to_keep)
    : names_(std::move(names)), backups_to_keep_(backups_to_keep) {}

BackupCleaner::~BackupCleaner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupCleaner::Signal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!thread_.joinable()) {
    // The thread takes no signals: a stop request must reach the writing
    // thread and cut short whatever it waits in, not a pass that has no
    // wait to end.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return;  // no thread to be had now; the next signal tries again
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  pending_ = true;  // a signal already pending absorbs this one
  cv_.notify_all();
}

void BackupCleaner::RecordBackup(std::string name) {
  if (backups_to_keep_ <= 0) return;  // the passes delete nothing
  std::lock_guard<std::mutex> lock(mu_);
  made_.push_back(std::move(name));
  // Those made earlier are beyond the keep-count whatever else is there.
  if (made_.size() > static_cast<uint64_t>(backups_to_keep_)) made_.erase(made_.begin());
}

void BackupCleaner::WaitForIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !pending_ && !running_; });
}

void BackupCleaner::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    running_ = true;
    const std::vector<std::string> made = made_;
    lock.unlock();
    RemoveExcessBackups(names_, backups_to_keep_, made);
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace output
