/*
 * Tests RoutingView::nothing_new, the check of whether a DNS answer would teach the routing state
 * anything, against what RoutingState::apply_resolution actually learns. It also tests that
 * WrittenAddresses values built by with() keep their contents once made. Each case builds a fresh
 * two-app RoutingState and folds earlier answers into a WrittenAddresses through apply_resolution
 * and with(). It then asks a RoutingView built from the state's targets, those written addresses
 * and a pending list. Where the view reports nothing new and nothing is pending, apply_resolution
 * on the same answer must also return no whitelist entries and no routes.
 */
#include <gtest/gtest.h>

#include "dns/routing_view.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using testing::ips;

// Every literal passed here is well formed, so the cases can write addresses as text.
IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// Two apps sharing shared.test; the first also holds 10.1.0.0/26, the second the static 192.0.2.20;
// the whitelist keeps safe.test, 198.51.100.1 and 203.0.113.0/24.
RoutingState two_apps() {
    // The index is the set number WrittenAddresses is queried with, so addresses learned through
    // example.test show up under contains(1, ...).
    const config::NamespaceConfig first{.name = "first",
                                        .domains = {"example.test", "shared.test"},
                                        .cidrs = {config::IpCidr::from_str("10.1.0.0/26")},
                                        .index = 1};
    // Only shared.test ties a name to this app, so an answer for shared.test must be written under
    // both set 1 and set 2 before it counts as nothing new.
    const config::NamespaceConfig second{
        .name = "second", .domains = {"shared.test"}, .ips = {ip("192.0.2.20")}, .index = 2};
    const config::RuleListConfig whitelist{
        .domains = {"safe.test"}, .ips = {ip("198.51.100.1")}, .cidrs = {config::IpCidr::from_str("203.0.113.0/24")}};
    const std::vector<config::NamespaceConfig> apps{first, second};
    return RoutingState(apps, whitelist);
}

DnsResolution answer(std::string name, std::vector<IpAddress> addresses) {
    DnsResolution out{std::move(name), {}, {}};
    for (const auto& address : addresses) {
        (address.is_v4() ? out.ipv4 : out.ipv6).push_back(address);
    }
    return out;
}

TEST(RoutingView, NothingNewOnlyWhenEverySetOfTheAnswerHoldsEachAddressAndNoneIsPending) {
    const struct {
        const char* name;
        std::vector<DnsResolution> written;  // learned and written before, in turn
        // Addresses already on their way to being written; any of them that appears in the asked
        // answer makes it new again.
        std::vector<std::string> pending;
        DnsResolution asked;
        bool nothing_new;
    } cases[] = {
        {"nothing written", {}, {}, answer("www.example.test", ips({"192.0.2.70"})), false},
        {"written for the app",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {},
         answer("www.example.test", ips({"192.0.2.70"})),
         true},
        {"written, one more address",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {},
         answer("www.example.test", ips({"192.0.2.70", "2001:db8::70"})),
         false},
        {"written for one of two apps",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {},
         answer("www.shared.test", ips({"192.0.2.70"})),
         false},
        {"written for both apps",
         {answer("www.shared.test", ips({"192.0.2.70", "2001:db8::70"}))},
         {},
         answer("shared.test", ips({"2001:db8::70", "192.0.2.70"})),
         true},
        {"written, pending for another set",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {"192.0.2.70"},
         answer("www.example.test", ips({"192.0.2.70"})),
         false},
        {"another address pending",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {"192.0.2.99"},
         answer("www.example.test", ips({"192.0.2.70"})),
         true},
        {"written for the app, asked for the whitelist",
         {answer("www.example.test", ips({"192.0.2.70"}))},
         {},
         answer("www.safe.test", ips({"192.0.2.70"})),
         false},
        {"written for the whitelist",
         {answer("www.safe.test", ips({"192.0.2.70"}))},
         {},
         answer("www.safe.test", ips({"192.0.2.70"})),
         true},
        // A whitelisted address is never recorded for an app.
        {"a whitelist address written, asked for an app",
         {answer("www.safe.test", ips({"192.0.2.70"}))},
         {},
         answer("www.example.test", ips({"192.0.2.70"})),
         true},
        {"a static whitelist address", {}, {}, answer("www.example.test", ips({"198.51.100.1"})), true},
        {"a whitelist network", {}, {}, answer("www.example.test", ips({"203.0.113.9"})), true},
        {"an app's network ties the answer", {}, {}, answer("www.other.test", ips({"10.1.0.5"})), false},
        {"an app's static address ties the answer", {}, {}, answer("www.other.test", ips({"192.0.2.20"})), false},
        {"no rule ties the answer", {}, {}, answer("www.other.test", ips({"192.0.2.70"})), true},
        {"no rule ties it, pending", {}, {"192.0.2.70"}, answer("www.other.test", ips({"192.0.2.70"})), false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // A fresh state per case keeps the routes learned in one case from leaking into the next.
        auto state = two_apps();
        WrittenAddresses written;
        for (const auto& before : one.written) {
            // with() returns a new value instead of changing the old one, so the result must be
            // assigned back.
            written = written.with(state.apply_resolution(before));
        }
        std::vector<IpAddress> pending;
        for (const auto& text : one.pending) {
            pending.push_back(ip(text));
        }
        const RoutingView view(state.targets(), written, pending);
        EXPECT_EQ(view.nothing_new(one.asked), one.nothing_new);
        // A true result from the view is cross-checked against the state only when no address is
        // pending.
        if (one.nothing_new && one.pending.empty()) {
            // What the locked step would say.
            const auto learned = state.apply_resolution(one.asked);
            EXPECT_TRUE(learned.whitelist.empty() && learned.routes.empty());
        }
    }
}

TEST(RoutingView, EarlierValuesStayAsTheyWereWhileLaterOnesGrowAndFold) {
    auto state = two_apps();
    // values[k] holds exactly k learned addresses, starting from the empty value.
    std::vector<WrittenAddresses> values{WrittenAddresses{}};
    std::vector<IpAddress> learned;
    // Enough single-address batches to fold the recent part into the large one several times.
    for (std::uint32_t i = 0; i < 3000; ++i) {
        // Consecutive IPv4 addresses from a fixed base, so each batch adds an address no earlier
        // batch holds.
        learned.push_back(IpAddress::v4(0xC6120000u + i));
        // Every intermediate value stays in the vector, so the checks below can see whether
        // building later values changed earlier ones.
        values.push_back(values.back().with(state.apply_resolution(answer("www.example.test", {learned.back()}))));
    }
    // The sampled positions are the ends, both sides of 64, and the middle.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                 std::size_t{1500}, std::size_t{3000}}) {
        SCOPED_TRACE(at);
        const auto& value = values[at];
        EXPECT_EQ(value.size(), at);
        for (std::size_t i = 0; i < learned.size(); ++i) {
            // The address learned in batch i must be in value `at` exactly when i < at; for
            // example, values[64] holds learned[63] but not learned[64].
            ASSERT_EQ(value.contains(1, learned[i]), i < at) << i;
        }
        EXPECT_FALSE(value.contains(2, learned.front()));
        EXPECT_FALSE(value.contains(WrittenAddresses::kWhitelistSet, learned.front()));
    }
    // Nothing new adds nothing.
    EXPECT_EQ(values.back().with({}).size(), learned.size());
}

}  // namespace
}  // namespace tarnwick::dns
