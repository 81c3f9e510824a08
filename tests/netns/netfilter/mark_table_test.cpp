// The mark table's whole-table sync against the real nft: the table is made when missing, replaced
// in one transaction, and left as it was when the new content is refused.
#include <gtest/gtest.h>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "common/error.hpp"
#include "netfilter/nft_manager.hpp"
#include "packet_filter_support.hpp"

namespace tarnwick::netfilter {
namespace {

using namespace tarnwick::netfilter::testing;

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

class MarkTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    std::string failure_of(Task<void> task) {
        try {
            runtime_.block_on(std::move(task));
            return {};
        } catch (const Error& error) {
            return error.inline_text();
        }
    }

    SearchPath search_path_{kSystemPath};  // before the runtime's threads
    Runtime runtime_{2};
    NftManager manager_;
};

TEST_F(MarkTableTest, SyncReplacesTheWholeTableOrNothing) {
    const config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0"}};
    std::vector<RoutingEntry> entries = {{{.ipv4 = {ip("192.0.2.1")}}, 1},
                                         {{.ipv6_nets = {{ip("2001:db8::"), 32}}}, 2}};
    ASSERT_EQ(nft_tables(), std::vector<std::string>{});
    ASSERT_EQ(failure_of(manager_.sync(entries, {}, gateway)), "");
    EXPECT_NE(nft({"list", "set", "inet", "tarnwick", "dst6_2"}).find("2001:db8::/32"), std::string::npos);

    // The second app is gone: so are its sets and rules.
    entries.pop_back();
    ASSERT_EQ(failure_of(manager_.sync(entries, {}, gateway)), "");
    const auto before = nft({"list", "table", "inet", "tarnwick"});
    EXPECT_EQ(before.find("dst6_2"), std::string::npos) << before;
    EXPECT_NE(before.find("iifname \"lan0\" ip daddr @dst4_1 meta mark set 0x00001001"), std::string::npos) << before;

    // An IPv6 address in an IPv4 set: refused, and the table keeps what it had.
    entries.push_back({{.ipv4 = {ip("2001:db8::5")}}, 3});
    const auto failure = failure_of(manager_.sync(entries, {}, gateway));
    EXPECT_EQ(failure.rfind("nft script failed: /dev/stdin:", 0), 0u) << failure;
    EXPECT_EQ(nft({"list", "table", "inet", "tarnwick"}), before);
}

}  // namespace
}  // namespace tarnwick::netfilter
