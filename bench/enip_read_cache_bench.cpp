// What the read-request cache saves on every scan of an EtherNet/IP device:
// turning the same list of names into the requests to send, once with the
// plain client (parse every name, resolve it in the tag list, encode paths,
// pack Multiple Service Packets) and once with the driver's client, which
// reuses the requests of the last list and only renews their sequence
// counts. Compare the two lines of one run: the plain build is the reference.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "drivers/ethernetip/fast_logix.hpp"

namespace {

using namespace ox::drivers::ethernetip;

std::shared_ptr<const TagList> bench_tag_list() {
  auto l = std::make_shared<TagList>();
  for (int i = 0; i < 1000; ++i) {
    TagDef t;
    t.name = "Motor_" + std::to_string(i) + "_Corrente";
    t.type_code = types::DINT;
    t.data_type_name = "DINT";
    l->add(t);
  }
  TagDef arr;
  arr.name = "Temperaturas";
  arr.type_code = types::REAL;
  arr.data_type_name = "REAL";
  arr.dim = 1;
  arr.dimensions = {100, 0, 0};
  l->add(arr);
  return l;
}

std::vector<std::string> bench_names() {
  std::vector<std::string> n;
  for (int i = 0; i < 1000; ++i) n.push_back("Motor_" + std::to_string(i) + "_Corrente");
  for (int i = 0; i < 100; ++i) n.push_back("Temperaturas[" + std::to_string(i) + "]");
  return n;
}

// The read steps of either client, reachable from the benchmark.
template <class Client>
class Planner : public Client {
 public:
  explicit Planner(boost::asio::io_context& io) : Client(io.get_executor(), "127.0.0.1:44818/0", true, true) {
    this->replace_tag_list(bench_tag_list());
  }
  std::size_t plan(const std::vector<std::string>& names) {
    return this->build_read_requests(this->parse_tag_requests(names, RequestKind::READ)).size();
  }
};

template <class Client>
void BM_PlanScan(benchmark::State& state) {
  boost::asio::io_context io;
  Planner<Client> p(io);
  const auto names = bench_names();
  for (auto _ : state) benchmark::DoNotOptimize(p.plan(names));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(names.size()));
}
BENCHMARK_TEMPLATE(BM_PlanScan, LogixClient)->Name("BM_PlanScan/plain_client");
BENCHMARK_TEMPLATE(BM_PlanScan, FastLogix)->Name("BM_PlanScan/request_cache");

}  // namespace

BENCHMARK_MAIN();
