// One cache hit as the query road takes it (the memory tier's lookup, the answer with the query's id
// and its TTLs counted down, the inspection for the routing update and the response line) on one
// thread and on every core, against a reference measured in the same run: the hit as it was before,
// one map under one lock and the stored answer parsed twice, for the rewrite and the inspection.
// Usage: build-bench/bench/dns_cache_hit_bench [SECONDS_PER_FIGURE]
// Pure in-memory work: it touches no network and needs no sandbox.
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_rate.hpp"
#include "dns/dns_cache.hpp"
#include "dns/message.hpp"
#include "dns/message_builder.hpp"
#include "dns/message_rules.hpp"
#include "dns/name.hpp"

namespace {

using namespace tarnwick::dns;

constexpr std::size_t kNames = 1000;

std::string key_of(int n) { return fmt::format("tarnwick:dns:n{}.bench.test:A", n); }

std::vector<std::uint8_t> request_of(int n) {
    MessageBuilder builder(Header{.id = 7, .rd = true});
    builder.add_question(WireName::from_text(fmt::format("n{}.bench.test.", n)).view(), record_type::A,
                         record_class::IN);
    return std::move(builder).finish();
}

// A CNAME to a CDN name with two addresses and EDNS, as many answers are; 198.18.0.0/15 addresses.
std::vector<std::uint8_t> answer_of(int n) {
    MessageBuilder builder(Header{.id = 7, .qr = true, .rd = true, .ra = true});
    const auto name = WireName::from_text(fmt::format("n{}.bench.test.", n));
    const auto target = WireName::from_text(fmt::format("edge{}.cdn.bench.test.", n));
    builder.add_question(name.view(), record_type::A, record_class::IN);
    builder.add_record(Section::Answer, name.view(), record_type::CNAME, record_class::IN, 3600, target.bytes());
    for (std::uint8_t i = 0; i < 2; ++i) {
        const std::uint8_t address[] = {198, 18, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n + i)};
        builder.add_record(Section::Answer, target.view(), record_type::A, record_class::IN, 3600, address);
    }
    builder.add_record(Section::Additional, WireName::from_text(".").view(), record_type::OPT, 1232, 0, {});
    return std::move(builder).finish();
}

// The memory tier and the hit as they were: one map, one lock, two parses.
class ParsingCache {
public:
    void set(std::string key, std::vector<std::uint8_t> answer) {
        map_[std::move(key)] = std::make_shared<const std::vector<std::uint8_t>>(std::move(answer));
    }
    ResponseInspection hit(const Message& request, const std::string& key, std::vector<std::uint8_t>& out) {
        std::shared_ptr<const std::vector<std::uint8_t>> stored;
        {
            std::lock_guard lock(mutex_);
            stored = map_.find(key)->second;
        }
        out = rewrite_response_id(*stored, 0x4242, 3);
        return inspect_response(request, out, true);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> map_;
};

struct Inputs {
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> request_bytes;
    std::vector<Message> requests;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    Inputs in;
    DnsCache::Clock::time_point now = DnsCache::Clock::now();
    const DnsCache cache(DnsCacheSettings{.ttl_secs = 3600}, [&] { return now; });
    ParsingCache reference;
    for (int n = 0; n < static_cast<int>(kNames); ++n) {
        in.keys.push_back(key_of(n));
        in.request_bytes.push_back(request_of(n));
        const auto answer = answer_of(n);
        cache.set_memory(in.keys.back(), answer);
        reference.set(in.keys.back(), answer);
    }
    for (const auto& bytes : in.request_bytes) {
        in.requests.push_back(Message::parse(bytes));
    }
    now += std::chrono::seconds(3);

    const auto ours = [&](std::size_t i) {
        auto hit = cache.get_hit_from_memory(in.keys[i], 0x4242);
        const auto inspection = inspect_response(in.requests[i], hit->facts(), true);
        if (inspection.log.a_records.size() != 2) {
            std::abort();
        }
    };
    const auto theirs = [&](std::size_t i) {
        std::vector<std::uint8_t> out;
        const auto inspection = reference.hit(in.requests[i], in.keys[i], out);
        if (inspection.log.a_records.size() != 2) {
            std::abort();
        }
    };
    fmt::print("cache hit: lookup, id and TTL countdown, inspection; {} names, {} cores, load average at start {}\n",
               kNames, cores, [] {
                   double load[1] = {0};
                   return getloadavg(load, 1) == 1 ? fmt::format("{:.1f}", load[0]) : std::string("?");
               }());
    fmt::print("{:>8} {:>16} {:>16} {:>8}\n", "threads", "hits/s", "reference", "ratio");
    for (const int threads : {1, cores}) {
        // In turn, twice each, so that both meet the same load.
        double a = 0, b = 0;
        for (int round = 0; round < 2; ++round) {
            a += tarnwick::bench::calls_per_second(threads, seconds / 2, kNames, ours);
            b += tarnwick::bench::calls_per_second(threads, seconds / 2, kNames, theirs);
        }
        fmt::print("{:>8} {:>16.0f} {:>16.0f} {:>8.2f}\n", threads, a / 2, b / 2, a / b);
        fmt::print("{:>8} {:>13.0f} ns {:>13.0f} ns   per hit and thread\n", "", threads * 2e9 / a, threads * 2e9 / b);
    }
}
