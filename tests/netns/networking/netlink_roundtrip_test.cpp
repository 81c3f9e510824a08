// The requests through a real socket: the kernel takes them as built, dumps them back as expected,
// and its errors keep their errno.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <thread>

#include "common/error.hpp"
#include "netlink_test_support.hpp"
#include "networking/netlink_operations.hpp"

namespace tarnwick::networking {
namespace {

namespace asio = boost::asio;
using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;
using Messages = std::vector<std::vector<std::uint8_t>>;

IpAddress ip(const char* text) { return IpAddress::from_str(text); }

class NetlinkRoundTripTest : public ::testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_coroutine(io_, std::move(task));
    }

    // A veth pair, both ends up, the first with 10.200.3.1/24 and fd00:c7:3::1/64.
    std::uint32_t make_link() {
        // The peer end twn3 is brought up too, because a veth end reports carrier only while its
        // peer is up; the addresses go on twh3 once both are up.
        run(create_veth_pair(host_, "twh3", "twn3"));
        const auto index = run(get_link_index(host_, "twh3"));
        run(set_link_up(host_, index));
        run(set_link_up(host_, run(get_link_index(host_, "twn3"))));
        run(set_ipv4_addr(host_, index, ip("10.200.3.1"), 24));
        run(set_ipv6_addr(host_, index, ip("fd00:c7:3::1"), 64));
        return index;
    }

    // Runs a rule dump (rules true) or a route dump for one family. The handler sees each message
    // only by reference, so the bytes of every message that `keep` accepts are copied out for use
    // after the dump.
    Messages dump(bool rules, IpAddress::Family family, const std::function<bool(const nlmsghdr&)>& keep) {
        Messages kept;
        const ReplyHandler collect = [&](const nlmsghdr& message) {
            if (keep(message)) {
                const auto bytes = message_bytes(message);
                kept.emplace_back(bytes.begin(), bytes.end());
            }
        };
        // `collect` holds `kept` by reference; that is fine because run drives the dump to its end
        // before this returns.
        run(rules ? dump_rules(host_, family, collect) : dump_routes(host_, family, collect));
        return kept;
    }

    asio::io_context io_;
    NetlinkHandle host_ = NetlinkHandle::open(io_.get_executor());
};

// Each request is expected to throw Error. Its chain is compared entry by entry: the context
// first, then the kernel's errno text. Cases with a single entry carry no context of their own.
TEST_F(NetlinkRoundTripTest, KernelErrorsKeepTheirErrno) {
    struct Case {
        const char* name;
        // The handle is taken by value, so each case works on its own copy of host_.
        std::function<asio::awaitable<void>(NetlinkHandle)> request;
        std::vector<std::string> chain;
    };
    // ENODEV as the error type renders it; most requests aimed at link index 9999 end with it.
    const std::string enodev = "No such device (os error 19)";
    const Case cases[] = {
        {"query",
         [](NetlinkHandle h) -> asio::awaitable<void> { co_await get_link_index_optional(h, "nosuch"); },
         {"cannot query link nosuch", enodev}},
        {"lookup",
         [](NetlinkHandle h) -> asio::awaitable<void> { co_await get_link_index(h, "nosuch"); },
         {"cannot query link nosuch", enodev}},
        {"up", [](NetlinkHandle h) { return set_link_up(h, 9999); }, {"cannot bring link index=9999 up", enodev}},
        {"ipv4",
         [](NetlinkHandle h) { return set_ipv4_addr(h, 9999, ip("10.200.3.1"), 24); },
         {"cannot set IPv4 10.200.3.1/24 on link index=9999", enodev}},
        {"ipv6",
         [](NetlinkHandle h) { return set_ipv6_addr(h, 9999, ip("fd00:c7:3::1"), 64); },
         {"cannot set IPv6 fd00:c7:3::1/64 on link index=9999", enodev}},
        {"veth over an existing name",
         [](NetlinkHandle h) { return create_veth_pair(h, "lo", "twn3"); },
         {"File exists (os error 17)"}},
        {"delete", [](NetlinkHandle h) { return delete_link(h, 9999); }, {enodev}},
        {"move to nowhere",
         [](NetlinkHandle h) { return move_link_to_namespace(h, 1, 9999); },
         {"Bad file descriptor (os error 9)"}},
        {"route through nothing",
         [](NetlinkHandle h) { return add_default_route(h, 9999, ip("10.200.3.2"), 1003); },
         {"Network is unreachable (os error 101)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // run restarts io_ each time, so one failing case leaves the next able to run on the
            // same context.
            run(c.request(host_));
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.chain(), c.chain);
        }
    }
    // After nine failures the same handle still answers: lo has index 1.
    EXPECT_EQ(run(get_link_index(host_, "lo")), 1u);
}

TEST_F(NetlinkRoundTripTest, RulesComeBackAsBuilt) {
    // Arguments are mark 4099, table 1003 and priority 10003; 4099 is 0x1003, which is how ip
    // prints the fwmark below.
    run(add_fwmark_rule(host_, IpAddress::Family::V4, 4099, 1003, 10003));
    run(add_fwmark_rule(host_, IpAddress::Family::V6, 4099, 1003, 10003));
    EXPECT_EQ(lines(run_ip({"rule", "show", "pref", "10003"})), (Lines{"10003:\tfrom all fwmark 0x1003 lookup 1003"}));
    EXPECT_EQ(lines(run_ip({"-6", "rule", "show", "pref", "10003"})),
              (Lines{"10003:\tfrom all fwmark 0x1003 lookup 1003"}));

    // Picks out the rule just added by its priority, mark and table, so rules that were already
    // there are not counted.
    const RuleSelection slot{.priority = 10003, .mark = 4099, .table = 1003};
    for (const auto family : {IpAddress::Family::V4, IpAddress::Family::V6}) {
        const auto rules = dump(true, family, [&](const nlmsghdr& m) { return rule_selected(m, slot); });
        ASSERT_EQ(rules.size(), 1u);
        // The copied bytes are read back in place as the kernel's message: header first, then
        // fib_rule_hdr as payload.
        const auto* header = reinterpret_cast<const nlmsghdr*>(rules[0].data());
        const auto* rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(header));
        EXPECT_EQ(rule->family, family == IpAddress::Family::V4 ? AF_INET : AF_INET6);
        EXPECT_EQ(rule->action, FR_ACT_TO_TBL);
        // Tables above 255 do not fit the header: the kernel puts the compat id there, the real one in
        // FRA_TABLE.
        EXPECT_EQ(rule->table, RT_TABLE_COMPAT);
        // Each rule goes again by its dumped message.
        run(delete_rule(host_, rules[0]));
    }
    EXPECT_TRUE(run_ip({"rule", "show", "pref", "10003"}).empty());
    EXPECT_TRUE(run_ip({"-6", "rule", "show", "pref", "10003"}).empty());
}

TEST_F(NetlinkRoundTripTest, RoutesAndAddressesReplaceAndComeBackAsBuilt) {
    const auto index = make_link();
    // Replacing, not adding: a second request changes nothing and fails nothing.
    run(set_ipv4_addr(host_, index, ip("10.200.3.1"), 24));
    run(set_ipv6_addr(host_, index, ip("fd00:c7:3::1"), 64));
    // Two rounds: if the route were added rather than replaced, the second round would fail or
    // leave two lines in the table.
    for (int round = 0; round < 2; ++round) {
        run(add_default_route(host_, index, ip("10.200.3.2"), 1003));
        run(add_default_route(host_, index, ip("fd00:c7:3::2"), 1003));
    }
    EXPECT_EQ(brief({"addr", "show", "dev", "twh3"}), (Lines{"twh3 UP 10.200.3.1/24 fd00:c7:3::1/64"}));
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1003"})),
              (Lines{"default via 10.200.3.2 dev twh3 proto static"}));
    EXPECT_EQ(lines(run_ip({"-6", "route", "show", "table", "1003"})),
              (Lines{"default via fd00:c7:3::2 dev twh3 proto static metric 1024 pref medium"}));
    // Never tentative: duplicate address detection was skipped.
    const auto ipv6 = run_ip({"-6", "addr", "show", "dev", "twh3", "scope", "global"});
    // The trailing blank and newline pin "nodad" as the last flag, so a "tentative" after it would
    // not match.
    EXPECT_NE(ipv6.find("inet6 fd00:c7:3::1/64 scope global nodad \n"), std::string::npos) << ipv6;

    for (const char* gateway : {"10.200.3.2", "fd00:c7:3::2"}) {
        SCOPED_TRACE(gateway);
        const RouteSelection slot{.gateway = ip(gateway), .table = 1003};
        const auto routes =
            dump(false, slot.gateway.family(), [&](const nlmsghdr& m) { return route_selected(m, slot); });
        ASSERT_EQ(routes.size(), 1u);
        const auto* route =
            static_cast<const rtmsg*>(mnl_nlmsg_get_payload(reinterpret_cast<const nlmsghdr*>(routes[0].data())));
        EXPECT_EQ(route->rtm_protocol, RTPROT_STATIC);
        EXPECT_EQ(route->rtm_type, RTN_UNICAST);
        EXPECT_EQ(route->rtm_scope, RT_SCOPE_UNIVERSE);
        // The route is deleted by the very message the dump returned, as the rules were.
        run(delete_route(host_, routes[0]));
        // Deleting it again: the kernel's own error.
        try {
            run(delete_route(host_, routes[0]));
            ADD_FAILURE() << "deleted twice";
        } catch (const Error& error) {
            EXPECT_EQ(error.inline_text(), "No such process (os error 3)");
        }
    }
    // table_routes counts a table the kernel has dropped as empty rather than as a failure.
    EXPECT_TRUE(table_routes("-4", "1003").empty());
    EXPECT_TRUE(table_routes("-6", "1003").empty());

    // Deleting twh3 takes its peer twn3 with it, so only lo is left.
    run(delete_link(host_, index));
    EXPECT_EQ(link_names(), (Lines{"lo"}));
}

// A dump larger than one datagram arrives whole.
TEST_F(NetlinkRoundTripTest, LongDumpsArriveWhole) {
    // The loop writes 2000 distinct /32 routes. i/250 gives the third octet 0–7 and i%250 the
    // fourth 0–249, so i=1999 gives 10.77.7.249.
    const auto result = tarnwick::testing::run_program(
        "/bin/sh",
        {"sh", "-c",
         "i=0; while [ $i -lt 2000 ]; do echo \"route add 10.77.$((i / 250)).$((i % 250))/32 dev lo table 77\";"
         " i=$((i + 1)); done | ip -batch -"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Only RTM_NEWROUTE messages of table 77 are kept; any other routes in the namespace are
    // ignored.
    const auto routes = dump(false, IpAddress::Family::V4, [](const nlmsghdr& m) {
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&m));
        return m.nlmsg_type == RTM_NEWROUTE && route->rtm_table == 77;
    });
    // Exactly 2000 means every part of the multi-datagram dump was read, none lost and none
    // repeated.
    EXPECT_EQ(routes.size(), 2000u);
}

// Copies of one handle used from tasks on several threads take turns on the socket.
TEST_F(NetlinkRoundTripTest, ConcurrentRequestsTakeTurns) {
    const auto index = make_link();
    // A separate context that four threads run. Its handle is opened on it, so requests from
    // different threads meet on one socket.
    asio::io_context pool;
    const auto shared = NetlinkHandle::open(pool.get_executor());
    std::atomic<int> answered = 0;
    std::atomic<int> wrong = 0;
    for (int task = 0; task < 8; ++task) {
        asio::co_spawn(
            pool,
            [&, handle = shared]() -> asio::awaitable<void> {
                for (int i = 0; i < 50; ++i) {
                    const auto found = co_await get_link_index(handle, i % 2 == 0 ? "lo" : "twh3");
                    // Even rounds ask for lo (index 1), odd rounds for twh3. Adding the bool
                    // counts a wrong answer as 1.
                    wrong += found != (i % 2 == 0 ? 1u : index);
                    ++answered;
                }
            },
            [&](std::exception_ptr failure) {
                // A request that throws ends its task early, so it is counted as wrong, and the
                // answered total falls short too.
                if (failure) {
                    ++wrong;
                }
            });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // pool.run returns in each thread once all eight tasks have ended, so the joins below wait
        // for all 400 requests.
        threads.emplace_back([&] { pool.run(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered, 400);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tarnwick::networking
