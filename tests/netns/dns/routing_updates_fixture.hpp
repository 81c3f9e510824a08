#pragma once

// The DNS side's writes to the mark table against the real nft and the real kernel in the sandbox:
// a DnsService over two apps and a whitelist, its mark table written by the initial sync, the nft
// runs counted (and held when a test asks), and the element batches sent from a pool of one thread
// that a test can hold.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"
#include "dns/routing_updates.hpp"
#include "netns/dns/mark_table_watch.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns::testing {

using tarnwick::testing::LogCapture;

inline IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }
inline std::set<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    std::set<IpAddress> out;
    for (const auto text : texts) {
        out.insert(ip(text));
    }
    return out;
}
inline bool holds(const std::set<IpAddress>& set, const std::set<IpAddress>& wanted) {
    return std::ranges::includes(set, wanted);
}

inline DnsResolution resolution(std::string domain, std::vector<IpAddress> ipv4, std::vector<IpAddress> ipv6 = {}) {
    return {std::move(domain), std::move(ipv4), std::move(ipv6)};
}

inline std::vector<std::string> messages(const LogCapture& capture, log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.level == level && record.target == target) {
            out.push_back(record.message);
        }
    }
    return out;
}

// Waits until `capture` holds `count` records with this message.
inline void wait_for_message(const LogCapture& capture, std::string_view message, std::size_t count = 1) {
    const auto seen = [&] {
        const auto records = capture.records();
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& record) {
                   return record.message == message;
               })) >= count;
    };
    while (!seen()) {
        std::this_thread::yield();
    }
}

// Whether the kernel's set holds `address` (an element or a range around it), asked through nft.
inline bool kernel_holds(const std::string& set, const IpAddress& address) {
    const auto result = tarnwick::testing::run_program(
        "/usr/sbin/nft", {"nft", "get", "element", "inet", "tarnwick", set, "{ " + address.to_string() + " }"});
    return result.status == 0;
}

// Whether `nft -j list set` shows `address` in the set: as an element, or inside a range or prefix.
inline bool listing_holds(const std::string& set, const IpAddress& address) {
    const auto listing = nlohmann::json::parse(netfilter::testing::nft({"-j", "list", "set", "inet", "tarnwick", set}));
    for (const auto& item : listing.at("nftables")) {
        if (!item.contains("set") || !item["set"].contains("elem")) {
            continue;
        }
        for (const auto& element : item["set"]["elem"]) {
            if (element.is_string()) {
                if (IpAddress::from_str(element.get<std::string>()) == address) {
                    return true;
                }
            } else if (element.contains("range")) {
                const auto first = IpAddress::from_str(element["range"][0].get<std::string>());
                const auto last = IpAddress::from_str(element["range"][1].get<std::string>());
                if (first <= address && address <= last) {
                    return true;
                }
            } else if (element.contains("prefix")) {
                const config::IpCidr network{IpAddress::from_str(element["prefix"]["addr"].get<std::string>()),
                                             element["prefix"]["len"].get<std::uint8_t>()};
                if (network.contains(address)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether `nft -j list ruleset` gives JSON nft can read back: the whole ruleset still parses.
inline bool ruleset_parses() { return nlohmann::json::accept(netfilter::testing::nft({"-j", "list", "ruleset"})); }

// The element batches' blocking pool: one thread, which close() holds until open(). A batch sent
// meanwhile waits on it, its writer holding the writer lock.
class GatedPool {
public:
    GatedPool() = default;
    GatedPool(const GatedPool&) = delete;
    GatedPool& operator=(const GatedPool&) = delete;
    ~GatedPool() {
        open();
        pool_.join();
    }

    Executor executor() { return pool_.get_executor(); }
    void close() {
        gate_ = std::make_shared<std::promise<void>>();
        boost::asio::post(pool_, [held = gate_->get_future().share()] { held.wait(); });
    }
    void open() {
        if (gate_) {
            gate_->set_value();
            gate_.reset();
        }
    }

private:
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<std::promise<void>> gate_;
};

// Two apps: the first steers example.test and the networks 10.1.0.0/26 and 2001:db8:1::/64 (interval
// sets), the second 192.0.2.20 and the IPv6 address 2001:db8::20 (hash sets); both steer
// shared.test. The whitelist keeps safe.test.
inline std::vector<config::NamespaceConfig> two_apps() {
    config::NamespaceConfig first{
        .name = "first",
        .domains = {"example.test", "shared.test"},
        .ips = {ip("192.0.2.10")},
        .cidrs = {config::IpCidr::from_str("10.1.0.0/26"), config::IpCidr::from_str("2001:db8:1::/64")},
        .index = 1};
    config::NamespaceConfig second{
        .name = "second", .domains = {"shared.test"}, .ips = {ip("192.0.2.20"), ip("2001:db8::20")}, .index = 2};
    return {first, second};
}

inline const config::RuleListConfig kWhitelist{.domains = {"safe.test"}, .ips = {ip("198.51.100.1")}};

class RoutingUpdatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override {
        config::DnsConfig dns;
        dns.upstreams = {"127.0.0.1:53"};
        dns.cache.enabled = false;
        dns.dashboard.enabled = false;
        service_ = DnsService::create(runtime_.executor(), pool_.executor(), dns, {}, kWhitelist, apps_, {});
        // Answers wait for their batches however slow a loaded machine is; the time limit has a
        // test of its own.
        service_.timeout = std::chrono::minutes(2);
        runtime_.block_on(service_.sync_initial_routes());
    }
    void TearDown() override {
        pool_.open();
        runtime_.block_on(service_.nft.cleanup());
    }

    // The answer's route_update_scheduled after the routing update.
    bool apply(std::optional<DnsResolution> answer) {
        DnsResponseLog log{.route_update_scheduled = true};
        runtime_.block_on(service_.apply_dns_resolution_before_response(std::move(answer), log));
        return log.route_update_scheduled;
    }
    // The in-memory step of an answer, on the test's thread: a batch it joins exists when it returns.
    RoutingUpdates::Wait begin(const DnsResolution& answer) {
        auto begun = service_.routing->begin(answer, service_.nft, service_.timeout);
        EXPECT_TRUE(std::holds_alternative<RoutingUpdates::Wait>(begun)) << answer.domain << " had nothing to wait for";
        return std::get<RoutingUpdates::Wait>(std::move(begun));
    }
    RoutingUpdateOutcome finish(RoutingUpdates::Wait wait) {
        return runtime_.block_on(RoutingUpdates::finish(std::move(wait), service_.timeout));
    }
    Task<NftReloadResult> reload(std::vector<config::NamespaceConfig> apps) {
        co_return co_await service_.reload_routes_from_config(apps, kWhitelist);
    }
    // A reload for spawn_task.
    Task<void> reloaded(std::vector<config::NamespaceConfig> apps) { co_await reload(std::move(apps)); }

    NftWatch watch_;  // before the runtime's threads
    Runtime runtime_{4};
    GatedPool pool_;  // ended before the runtime, so a batch still on it can hand its outcome back
    std::vector<config::NamespaceConfig> apps_ = two_apps();
    DnsService service_;
};

}  // namespace tarnwick::dns::testing
