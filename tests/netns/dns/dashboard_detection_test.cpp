// The host address detection behind the dashboard answer, in a namespace without and with a
// default route.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dns/dashboard.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"

namespace tarnwick::dns {
namespace {

// Prepends "ip" as argv[0]; a failed ASSERT returns only from this helper, so the calling test
// goes on.
void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto result = tarnwick::testing::run_program("/usr/sbin/ip", args);
    ASSERT_EQ(result.status, 0) << result.err;
}

config::DnsDashboardConfig detected_dashboard() {
    config::DnsDashboardConfig dashboard;
    dashboard.domain = "dash.local";
    // With no address set, make_dashboard_alias has to detect one.
    dashboard.addr.reset();
    return dashboard;
}

TEST(DashboardDetection, WithoutADefaultRouteThereIsNoAliasAndNoRecord) {
    try {
        // The sandbox has only loopback, so there is no route and detection must throw.
        detect_local_ip();
        ADD_FAILURE() << "a namespace with only loopback has no route to 1.1.1.1";
    } catch (const Error& error) {
        EXPECT_EQ(error.chain(), (std::vector<std::string>{"cannot detect local IP from default route",
                                                           "Network is unreachable (os error 101)"}));
    }
    tarnwick::testing::LogCapture log;
    EXPECT_EQ(make_dashboard_alias(detected_dashboard()), std::nullopt);
    // When there is no alias, nothing is logged either.
    EXPECT_TRUE(log.records().empty());
}

TEST(DashboardDetection, TakesTheSourceAddressOfTheDefaultRoute) {
    ip({"link", "add", "twdet0", "type", "veth", "peer", "name", "twdet1"});
    ip({"addr", "add", "198.51.100.7/24", "dev", "twdet0"});
    ip({"link", "set", "twdet0", "up"});
    ip({"link", "set", "twdet1", "up"});
    ip({"route", "add", "default", "via", "198.51.100.1", "dev", "twdet0"});
    // The detected address is the source address of the default route's device, the one given to
    // twdet0.
    EXPECT_EQ(detect_local_ip(), IpAddress::from_str("198.51.100.7"));
    tarnwick::testing::LogCapture log;
    const auto alias = make_dashboard_alias(detected_dashboard());
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->addr, IpAddress::from_str("198.51.100.7"));
    const auto records = log.records();
    // Exactly one record: the message that the alias is enabled.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "dns dashboard alias enabled domain=dash.local addr=198.51.100.7 ttl_secs=60");
}

}  // namespace
}  // namespace tarnwick::dns
