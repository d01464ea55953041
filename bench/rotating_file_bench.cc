// Throughput of the output file against a plain append loop, and the cost of
// one clean-up pass over a large directory of backups.
//
//   rotating_file_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// BM_PlainAppend and BM_RotatingFile write the same 300-byte lines; their
// bytes_per_second ratio is the price of the size accounting, the lock, the
// read of the open file's notices before each line (is it still at its
// path?), the space reserved ahead (one fallocate every 64 KiB) and the rotations (one
// every ~3,500 lines at 1 MiB). BM_PathLookUp is a look-up of the path alone,
// which a line pays only when the open file's watch has a notice (or where
// no watch can be had). BM_RotatingFileAfterSleep is the CPU of one line
// written the way the daemon writes them, one after a sleep.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/strings.h"
#include "output/backups.h"
#include "output/rotating_file.h"

namespace {

constexpr size_t kLineLength = 300;
constexpr size_t kDaemonLineLength = 339;
constexpr int64_t kLines = 200000;  // 60 MB per run
constexpr int kBackups = 10000;
constexpr int kKeep = 10;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hbgen-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Line() {
  std::string line(kLineLength - 1, 'x');
  line += '\n';
  return line;
}

void BM_PlainAppend(benchmark::State& state) {
  ScratchDir dir;
  int fd = open(dir.Path("plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = Line();
  for (auto _ : state) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLineLength));
}
BENCHMARK(BM_PlainAppend)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RotatingFile(benchmark::State& state) {
  ScratchDir dir;
  output::RotatingFile file(output::RotatingFile::Options{
      .path = dir.Path("events.log"), .max_megabytes = 1, .backups_to_keep = kKeep});
  const std::string line = Line();
  for (auto _ : state) {
    if (!file.Write(line).status.ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  file.WaitForCleanup();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLineLength));
}
BENCHMARK(BM_RotatingFile)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One line after each 10 ms of sleep, as the daemon writes one after each
// second: caches and branch predictors are cold, and every system call of a
// line costs several times what it costs in a tight loop. The time is the
// writing thread's CPU time in Write alone.
void BM_RotatingFileAfterSleep(benchmark::State& state) {
  ScratchDir dir;
  output::RotatingFile file(output::RotatingFile::Options{
      .path = dir.Path("events.log"), .max_megabytes = 10, .backups_to_keep = kKeep});
  std::string line(kDaemonLineLength - 1, 'x');
  line += '\n';
  for (auto _ : state) {
    usleep(10'000);
    const double start = threadCpuSeconds();
    if (!file.Write(line).status.ok()) {
      state.SkipWithError("write failed");
      break;
    }
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}
BENCHMARK(BM_RotatingFileAfterSleep)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PathLookUp(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.Path("events.log");
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat info;
  for (auto _ : state) {
    if (lstat(path.c_str(), &info) != 0) {
      state.SkipWithError("lstat failed");
      break;
    }
    benchmark::DoNotOptimize(info.st_ino);
  }
  close(fd);
}
BENCHMARK(BM_PathLookUp)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One pass over kBackups backups (names in random order on disk), keeping
// kKeep; checks that exactly the newest kKeep remain.
void BM_CleanupPass(benchmark::State& state) {
  ScratchDir dir;
  output::FileNames names = output::FileNames::FromPath(dir.Path("events.log"));
  const auto start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  std::vector<std::string> all;
  for (int i = 0; i < kBackups; ++i) {
    all.push_back(names.BackupPath(start + std::chrono::milliseconds(int64_t{i} * 61001)));
  }
  std::vector<std::string> newest(all.end() - kKeep, all.end());
  std::vector<std::string> shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));

  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& path : shuffled) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      close(fd);
    }
    state.ResumeTiming();

    output::RemoveExcessBackups(names, kKeep);

    state.PauseTiming();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().string());
    }
    std::sort(left.begin(), left.end());
    if (left != newest) state.SkipWithError("the pass did not keep exactly the newest backups");
    state.ResumeTiming();
  }
  state.counters["backups"] = kBackups;
  state.counters["kept"] = kKeep;
}
BENCHMARK(BM_CleanupPass)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
