// A set-up that fails at any step returns that step's error under its context and leaves nothing
// of the app behind. Where the kernel can be made to refuse the step for real, it is: a conflicting
// object, a read-only file, a disabled protocol, an unreachable gateway.
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "netlink_test_support.hpp"
#include "networking/namespace_network.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;

// Uses ASSERT, so on failure only this helper returns and the test is already marked failed.
void write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Replaces the network settings under /proc/sys/net, for every namespace, with read-only files.
void fake_sysctl_net(const std::string& ip_forward, const std::string& ipv6_forwarding) {
    // A tmpfs over /proc/sys/net hides the kernel's settings, so set-up finds only the two files
    // written below.
    ASSERT_EQ(::mount("tmpfs", "/proc/sys/net", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir("/proc/sys/net/ipv4", 0755), 0);
    // The IPv6 case writes 1 here and expects the IPv6 step's error, so with this value already 1
    // set-up gets past IPv4 forwarding.
    write_file("/proc/sys/net/ipv4/ip_forward", ip_forward);
    for (const char* dir : {"/proc/sys/net/ipv6", "/proc/sys/net/ipv6/conf", "/proc/sys/net/ipv6/conf/all"}) {
        ASSERT_EQ(::mkdir(dir, 0755), 0);
    }
    write_file("/proc/sys/net/ipv6/conf/all/forwarding", ipv6_forwarding);
    // Remounted read-only only after the files are written, so set-up's writes fail with Read-only
    // file system, os error 30.
    ASSERT_EQ(::mount(nullptr, "/proc/sys/net", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

// Runs a shell command inside twns-1, so it can only be used from a step hook, once set-up has
// created the namespace.
void in_namespace(const std::string& command) { run_ip({"netns", "exec", "twns-1", "/bin/sh", "-c", command}); }

// Link indexes depend on what the kernel made before; "index=#" stands for any of them.
std::string without_indexes(std::string text) {
    // Each match is rewritten in place and the search resumes one past it: "on link index=17: x"
    // becomes "on link index=#: x".
    for (auto at = text.find("index="); at != std::string::npos; at = text.find("index=", at + 1)) {
        // 6 is the length of "index=".
        const auto digits = at + 6;
        auto end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        text.replace(digits, end - digits, "#");
    }
    return text;
}

struct FailureCase {
    const char* name;
    std::function<void()> prepare;  // before set-up
    std::optional<SetupStep> step;  // where `at_step` runs
    std::function<void()> at_step;
    const char* error;  // "index=#" stands for any link index
};

// gtest prints a parameter with this, so a failing case is named instead of dumped as bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const std::string kEperm = ": Operation not permitted (os error 1)";

// Listed in set-up order. Cases with prepare break the host before set-up starts; cases with a
// step break things through the hook, once set-up has reached that step and the objects it needs
// exist.
const FailureCase kCases[] = {
    {"create_namespace",
     [] { ASSERT_EQ(::mount(nullptr, "/run/netns", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0); },
     std::nullopt,
     {},
     "cannot create namespace twns-1: Read-only file system (os error 30)"},
    {"namespace_ipv4_forwarding",
     [] { fake_sysctl_net("0\n", "0\n"); },
     std::nullopt,
     {},
     "cannot enable IPv4 forwarding inside namespace twns-1 (need root?): Read-only file system (os error 30)"},
    {"namespace_ipv6_forwarding",
     [] { fake_sysctl_net("1\n", "0\n"); },
     std::nullopt,
     {},
     "cannot enable IPv6 forwarding inside namespace twns-1 (need root?): Read-only file system (os error 30)"},
    {"create_veth",
     [] {
         // A host link already called twn1 makes creating the pair fail with File exists.
         run_ip({"link", "add", "twn1", "type", "veth", "peer", "name", "tstpeer"});
     },
     std::nullopt,
     {},
     "cannot create veth pair for app=alpha: File exists (os error 17)"},
    {"move_veth",
     {},
     SetupStep::MoveVeth,
     [] {
         // A twn1 already inside twns-1 makes moving the new twn1 there fail.
         run_ip({"-n", "twns-1", "link", "add", "twn1", "type", "veth", "peer", "name", "tstpeer"});
     },
     "cannot move twn1 to namespace twns-1: File exists (os error 17)"},
    {"host_veth_address",
     [] { write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n"); },
     std::nullopt,
     {},
     "cannot set IPv6 fd00:c7:1::1/64 on link index=#: Permission denied (os error 13)"},
    {"namespace_veth_address",
     {},
     SetupStep::ConfigureNamespaceVeth,
     [] { in_namespace("echo 1 > /proc/sys/net/ipv6/conf/twn1/disable_ipv6"); },
     "cannot set IPv6 fd00:c7:1::2/64 on link index=#: Permission denied (os error 13)"},
    {"namespace_ipv4_route",
     {},
     SetupStep::NamespaceIpv4Route,
     [] {
         // An unreachable rule of priority 5, ahead of the main table's rule, blocks the
         // namespace's gateway 10.200.1.1.
         run_ip({"-n", "twns-1", "rule", "add", "to", "10.200.1.1", "unreachable", "pref", "5"});
     },
     "cannot install default route inside namespace twns-1: Network is unreachable (os error 101)"},
    {"namespace_ipv6_route",
     {},
     SetupStep::NamespaceIpv6Route,
     // The main table is searched before the rules: without the link's prefix the gateway is lost.
     [] {
         run_ip({"-n", "twns-1", "-6", "route", "del", "fd00:c7:1::/64", "dev", "twn1"});
     },
     "cannot install IPv6 default route inside namespace twns-1: No route to host (os error 113)"},
    {"host_ipv4_route",
     [] {
         run_ip({"rule", "add", "to", "10.200.1.2", "unreachable", "pref", "5"});
     },
     std::nullopt,
     {},
     "cannot install host route table 1001 for app=alpha: Network is unreachable (os error 101)"},
    {"host_ipv6_route",
     [] {
         // The IPv6 form of the same rule, at the namespace's end fd00:c7:1::2.
         run_ip({"-6", "rule", "add", "to", "fd00:c7:1::2", "unreachable", "pref", "5"});
     },
     std::nullopt,
     {},
     "cannot install host IPv6 route table 1001 for app=alpha: No route to host (os error 113)"},
    // The kernel accepts any well-formed rule from root; these two refusals are made up.
    {"host_ipv4_rule",
     {},
     SetupStep::HostIpv4Rule,
     [] { throw os_error(EPERM); },
     "cannot install host fwmark rule mark=4097 table=1001 for app=alpha: Operation not permitted (os error 1)"},
    {"host_ipv6_rule",
     {},
     SetupStep::HostIpv6Rule,
     [] { throw os_error(EPERM); },
     "cannot install host IPv6 fwmark rule mark=4097 table=1001 for app=alpha: Operation not permitted (os error 1)"},
};

class NamespaceFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NamespaceFailureTest, LeavesNothingBehindAndReturnsTheStepsError) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    const auto host = NetlinkHandle::open(io.get_executor());
    config::NamespaceConfig app;
    app.name = "alpha";
    app.index = 1;
    NamespaceNetwork network(app, host);
    // Proves the hook fired at its step, so a case cannot pass by failing at an earlier step.
    bool reached = false;
    if (c.step) {
        // The hook runs at_step only for the case's step; every other step goes through untouched.
        network.set_step_hook([&](SetupStep step) {
            if (step == *c.step) {
                reached = true;
                c.at_step();
            }
        });
    }
    if (c.prepare) {
        c.prepare();
    }
    // Compared after the failure: set-up must leave the calling thread in the namespace it started
    // in.
    const auto own_namespace = thread_namespace();

    // A failing set-up must report only through the thrown error: no Error or Warn record may be
    // logged while it unwinds.
    LogCapture log;
    std::string error;
    try {
        run_coroutine(io, network.setup());
        // ADD_FAILURE rather than FAIL lets the clean-up checks below still run.
        ADD_FAILURE() << "set-up succeeded";
    } catch (const Error& failure) {
        error = without_indexes(failure.inline_text());
    }
    EXPECT_EQ(error, c.error);
    // Hook cases must reach their step; prepare-only cases have no step and must not.
    EXPECT_EQ(reached, c.step.has_value());
    EXPECT_EQ(thread_namespace(), own_namespace);
    EXPECT_FALSE(network.netns().has_value());
    for (const auto& record : log.take()) {
        EXPECT_NE(record.level, log::Level::Error) << record.message;
        EXPECT_NE(record.level, log::Level::Warn) << record.message;
    }

    // The leftovers checked are slot 1's objects: host link twh1, rules of priority 10001 and
    // routing table 1001, the same numbers the error texts show.
    const auto links = link_names();
    EXPECT_EQ(std::find(links.begin(), links.end(), "twh1"), links.end());
    // No namespace at all may remain under /run/netns, including twns-1.
    EXPECT_TRUE(files_in("/run/netns").empty());
    EXPECT_TRUE(run_ip({"rule", "show", "pref", "10001"}).empty());
    EXPECT_TRUE(run_ip({"-6", "rule", "show", "pref", "10001"}).empty());
    EXPECT_TRUE(table_routes("-4", "1001").empty());
    EXPECT_TRUE(table_routes("-6", "1001").empty());
}

// Each instance is named after its case, e.g.
// Steps/NamespaceFailureTest.LeavesNothingBehindAndReturnsTheStepsError/create_veth.
INSTANTIATE_TEST_SUITE_P(Steps, NamespaceFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tarnwick::networking
