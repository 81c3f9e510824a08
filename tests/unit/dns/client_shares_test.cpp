/*
 * Checks how ClientShares decides whether a query may take places from a shared budget, and how
 * ShareRules are derived from a capacity. Each case builds a fresh ClientShares with a reserve of
 * 8, a share of 2 and a 30 s window. It replays earlier admits with a wide-open budget, so they
 * are always granted. Then it makes one admit call with a chosen count of places left and checks
 * both the verdict and the client's held places. Times are passed to admit as offsets from one
 * start point. Places come back only through give_back.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "dns/client_shares.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using Clock = ClientShares::Clock;

// A fixed origin far from the clock's zero; every step and probe time is an offset added to it.
const Clock::time_point kStart = Clock::time_point{} + 1000h;
constexpr ShareRules kRules{.reserve = 8, .share = 2, .window = 30s};
// Taken while the budget is wide open: always granted.
constexpr std::size_t kOpen = 1000;

// for_capacity takes an eighth of the capacity as reserve and a quarter of that as share, then
// raises them to floors of 4 and 2. For example, 672 gives 84 and 21, while 16 gives 2 and 0,
// lifted to 4 and 2.
TEST(ShareRulesTest, KeepAnEighthForClientsHoldingAQuarterOfThatAtMost) {
    struct Case {
        std::size_t capacity;
        std::size_t reserve;
        std::size_t share;
    };
    const Case cases[] = {
        {672, 84, 21},        // under the usual limit of 1,024
        {49056, 6132, 1533},  // the most ever counted
        {64, 8, 2},           // the smallest budget
        {16, 4, 2},           // the floors
        {0, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        const auto rules = ShareRules::for_capacity(c.capacity);
        EXPECT_EQ(rules.reserve, c.reserve);
        EXPECT_EQ(rules.share, c.share);
        EXPECT_EQ(rules.window, 30s);
    }
}

// One admit replayed before the checked call, at offset `at` from kStart.
struct Step {
    const char* client;
    std::size_t places;
    std::chrono::seconds at;
    bool keeps;  // false: the query ends at once, leaving only its ask behind
};

struct Case {
    const char* name;
    std::vector<Step> before;
    const char* client;
    std::size_t places;
    std::size_t left;  // free places once these would be taken
    std::chrono::seconds at;
    bool admitted;
};

TEST(ClientSharesTest, KeepsTheLastPlacesFromABigClientWhileAnotherAsks) {
    const std::vector<Step> big_a = {{"10.0.0.1", 20, 0s, true}};
    const auto with = [&](std::vector<Step> more) {
        auto steps = big_a;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const Case cases[] = {
        {"the reserve left whole: anyone takes", with({{"10.0.0.2", 1, 0s, true}}), "10.0.0.1", 1, 8, 1s, true},
        {"alone, a big client takes the last place", big_a, "10.0.0.1", 1, 0, 1s, true},
        {"alone, a big client's TCP query takes the last two", big_a, "10.0.0.1", 2, 0, 1s, true},
        {"another client holding places keeps the reserve", with({{"10.0.0.2", 1, 0s, true}}), "10.0.0.1", 1, 7, 1s,
         false},
        {"an IPv6 client is another client", with({{"2001:db8::1", 1, 0s, true}}), "10.0.0.1", 1, 7, 1s, false},
        {"a small client takes from the reserve", with({{"10.0.0.2", 1, 0s, true}}), "10.0.0.2", 1, 7, 1s, true},
        {"up to its share", with({{"10.0.0.2", 2, 0s, true}}), "10.0.0.2", 1, 5, 1s, false},
        {"a newcomer's TCP query fits the share, to the last places", big_a, "10.0.0.3", 2, 0, 1s, true},
        {"one too large for the share does not", big_a, "10.0.0.3", 3, 0, 1s, false},
        {"two big clients: neither takes the reserve", with({{"10.0.0.2", 5, 0s, true}}), "10.0.0.2", 1, 7, 1s, false},
        {"another client's recent ask keeps the reserve", with({{"10.0.0.2", 1, 0s, false}}), "10.0.0.1", 1, 7, 29s,
         false},
        {"after the window the big client is alone again", with({{"10.0.0.2", 1, 0s, false}}), "10.0.0.1", 1, 7, 30s,
         true},
        {"the big client's own asks since then do not hide it",
         with({{"10.0.0.2", 1, 0s, false}, {"10.0.0.1", 1, 5s, true}, {"10.0.0.1", 1, 6s, true}}), "10.0.0.1", 1, 7,
         10s, false},
        {"the latest other asker counts, not the first",
         with({{"10.0.0.2", 1, 0s, false}, {"10.0.0.3", 1, 20s, false}}), "10.0.0.1", 1, 7, 40s, false},
        {"until the window after it", with({{"10.0.0.2", 1, 0s, false}, {"10.0.0.3", 1, 20s, false}}), "10.0.0.1", 1, 7,
         50s, true},
        {"a client's own ask is no other's", {{"10.0.0.2", 1, 0s, false}}, "10.0.0.2", 9, 0, 1s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientShares shares(kRules);
        for (const auto& step : c.before) {
            const auto client = IpAddress::from_str(step.client);
            // kOpen leaves far more than the reserve free, so these setup asks must pass.
            ASSERT_TRUE(shares.admit(client, step.places, kOpen, kStart + step.at));
            // Handing the places straight back ends the holding, but the time of the ask still
            // counts within the window.
            if (!step.keeps) {
                shares.give_back(client, step.places);
            }
        }
        const auto client = IpAddress::from_str(c.client);
        // Read before the checked admit: a grant adds exactly `places` to it, and a refusal leaves
        // it unchanged.
        const auto held = shares.held_by(client);
        EXPECT_EQ(shares.admit(client, c.places, c.left, kStart + c.at), c.admitted);
        EXPECT_EQ(shares.held_by(client), c.admitted ? held + c.places : held);
    }
}

// A refused ask is an ask too: the big client that had everything gives way from then on.
TEST(ClientSharesTest, ARefusedAskCountsAsAsking) {
    ClientShares shares(kRules);
    const auto big = IpAddress::from_str("10.0.0.1");
    const auto other = IpAddress::from_str("10.0.0.2");
    // Alone, the big client takes 30 places even with nothing left free.
    ASSERT_TRUE(shares.admit(big, 30, 0, kStart));
    ASSERT_TRUE(shares.admit(other, 2, kOpen, kStart));
    // `other` would hold 3, above the share, while big holds places, so this is refused; the
    // refusal at 10 s is still other's latest ask.
    ASSERT_FALSE(shares.admit(other, 1, 0, kStart + 10s));
    shares.give_back(other, 2);
    EXPECT_EQ(shares.clients(), 1u);
    // That ask keeps the window open until 10 s + 30 s = 40 s, so 35 s is refused and 40 s is
    // granted.
    EXPECT_FALSE(shares.admit(big, 1, 7, kStart + 35s));
    EXPECT_TRUE(shares.admit(big, 1, 7, kStart + 40s));
}

// An entry lives only while its client holds places, whatever the clients that came and went.
TEST(ClientSharesTest, CountsPlacesAndQueriesUntilTheyAreGivenBack) {
    ClientShares shares(kRules);
    const auto a = IpAddress::from_str("192.0.2.1");
    const auto b = IpAddress::from_str("2001:db8::1");
    ASSERT_TRUE(shares.admit(a, 1, kOpen, kStart));
    ASSERT_TRUE(shares.admit(a, 2, kOpen, kStart));
    ASSERT_TRUE(shares.admit(b, 1, kOpen, kStart));
    // a's two queries add up to 3 held places, while queries() counts each admitted query: two for
    // a and one for b.
    EXPECT_EQ(shares.held_by(a), 3u);
    EXPECT_EQ(shares.clients(), 2u);
    EXPECT_EQ(shares.queries(), 3u);
    shares.give_back(a, 2);
    EXPECT_EQ(shares.held_by(a), 1u);
    shares.give_back(a, 1);
    EXPECT_EQ(shares.held_by(a), 0u);
    EXPECT_EQ(shares.clients(), 1u);
    for (std::uint32_t n = 0; n < 1000; ++n) {
        const auto client = IpAddress::v4(0x0a000000 + n);
        ASSERT_TRUE(shares.admit(client, 1, kOpen, kStart));
        if (n % 2 == 1) {
            shares.give_back(IpAddress::v4(0x0a000000 + n - 1), 1);
            shares.give_back(client, 1);
        }
    }
    shares.give_back(b, 1);
    EXPECT_EQ(shares.clients(), 0u);
    EXPECT_EQ(shares.queries(), 0u);
}

}  // namespace
}  // namespace tarnwick::dns
