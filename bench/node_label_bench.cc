// Parser cost of the node label lookup, without the network: the streaming
// reader fed in 16 KiB pieces (as libcurl delivers them) against nlohmann's
// SAX parser over the whole buffer, on the same node list. The list comes
// from NODE_LIST_JSON (bench/node_label_bench.py passes the generated one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/node_label_bench_sax.h"
#include "instancemetadata/node_label.h"
#include "instancemetadata/node_list_reader.h"

namespace {

constexpr char kMatchIp[] = "10.200.7.9";
constexpr size_t kPiece = 16 * 1024;

const std::string& NodeList() {
  static const std::string list = [] {
    const char* path = std::getenv("NODE_LIST_JSON");
    std::ifstream in(path ? path : "/tmp/nodes.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return list;
}

void BM_StreamingReader(benchmark::State& state) {
  const std::string& list = NodeList();
  if (list.empty()) state.SkipWithError("set NODE_LIST_JSON to a generated node list");
  for (auto _ : state) {
    instancemetadata::NodeListReader reader(kMatchIp, instancemetadata::kServiceFeatureLabelKey);
    std::string_view rest(list);
    while (!rest.empty() && !reader.found()) {
      size_t n = std::min(rest.size(), kPiece);
      if (!reader.Feed(rest.substr(0, n)).ok()) state.SkipWithError("read failed");
      rest.remove_prefix(n);
    }
    if (!reader.found()) state.SkipWithError("no match");
    benchmark::DoNotOptimize(reader.label());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_StreamingReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannSax(benchmark::State& state) {
  const std::string& list = NodeList();
  if (list.empty()) state.SkipWithError("set NODE_LIST_JSON to a generated node list");
  for (auto _ : state) {
    nodelabelbench::NodeListSax sax(kMatchIp, instancemetadata::kServiceFeatureLabelKey);
    nlohmann::json::sax_parse(list, &sax);
    if (!sax.found) state.SkipWithError("no match");
    benchmark::DoNotOptimize(sax.label);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_NlohmannSax)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
