#include "networking/kill_namespace_processes.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <map>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "async/time_limit.hpp"
#include "common/unique_fd.hpp"
#include "networking/namespace_processes.hpp"

namespace tarnwick::networking {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// An unfinished wait also asks the pidfd itself this often: the reactor drops a readiness edge
// that comes before the wait is queued.
constexpr auto kRecheck = std::chrono::milliseconds(20);

struct Target {
    pid_t pid = 0;
    pid_t group = 0;
    asio::posix::stream_descriptor pidfd;
    bool dying = false;  // already, before this kill
};

bool send_signal(Target& target, int signal) {
    return ::syscall(SYS_pidfd_send_signal, target.pidfd.native_handle(), signal, nullptr, 0) == 0;
}

bool ended(Target& target) {
    pollfd entry{.fd = target.pidfd.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) > 0;
}

std::set<pid_t> groups_wholly_inside(const std::vector<ScannedProcess>& scanned) {
    std::map<pid_t, bool> inside;
    for (const auto& process : scanned) {
        const auto [entry, added] = inside.try_emplace(process.group, process.inside);
        entry->second = entry->second && process.inside;
    }
    std::set<pid_t> whole;
    for (const auto& [group, all_inside] : inside) {
        if (all_inside && group > 0 && group != ::getpgrp()) {
            whole.insert(group);
        }
    }
    return whole;
}

std::vector<Target> find_targets(const Executor& executor, const NamespaceId& wanted,
                                 const std::vector<ScannedProcess>& scanned, const std::set<pid_t>& passed) {
    std::vector<Target> targets;
    for (const auto& process : scanned) {
        if (!process.inside || process.pid == ::getpid() || passed.contains(process.pid)) {
            continue;
        }
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
        if (!pidfd) {
            continue;
        }
        Target target{process.pid, process.group, asio::posix::stream_descriptor(executor, pidfd.get()), false};
        static_cast<void>(pidfd.release());
        // The id may have passed to a new process since the scan; the pidfd now pins whoever has it.
        if (process_namespace(process.pid) == wanted) {
            target.dying = process_dying(process.pid);
            targets.push_back(std::move(target));
        }
    }
    return targets;
}

void signal_targets(std::vector<Target>& targets, const std::set<pid_t>& whole_groups) {
    std::set<pid_t> signalled;
    for (auto& target : targets) {
        if (signalled.contains(target.group)) {
            continue;
        }
        // While a member is left (signal 0 says so), the group's id names no other group.
        if (whole_groups.contains(target.group) && send_signal(target, 0) && ::kill(-target.group, SIGKILL) == 0) {
            signalled.insert(target.group);
            continue;
        }
        send_signal(target, SIGKILL);
    }
}

Task<void> readable(Target& target) {
    co_await target.pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

Task<bool> wait_ended(Target& target, Clock::time_point deadline) {
    while (!ended(target)) {
        const auto now = Clock::now();
        if (now >= deadline) {
            co_return false;
        }
        co_await within(std::min<Clock::duration>(deadline - now, kRecheck), readable(target));
    }
    co_return true;
}

}  // namespace

Task<NamespaceKillOutcome> kill_namespace_processes(const std::filesystem::path& netns_file, Clock::duration limit,
                                                    std::optional<pid_t> ended_group) {
    const Executor executor = co_await asio::this_coro::executor;
    const auto wanted = namespace_id(netns_file);
    const auto deadline = Clock::now() + limit;
    std::set<pid_t> killed;
    // Sent SIGKILL but neither waited for nor counted, nor looked at again.
    std::set<pid_t> passed;
    NamespaceKillOutcome outcome;
    // Until a scan finds no one: a process may fork while its group is being signalled.
    for (;;) {
        const auto scanned = scan_processes(wanted);
        auto targets = find_targets(executor, wanted, scanned, passed);
        if (targets.empty()) {
            break;
        }
        signal_targets(targets, groups_wholly_inside(scanned));
        std::size_t running = 0;
        for (auto& target : targets) {
            // Killed by someone else already, who waited as long as it would: waiting again would
            // only add that wait, for a process that may hang in the kernel for long.
            if (target.group == ended_group || target.dying) {
                passed.insert(target.pid);
                continue;
            }
            killed.insert(target.pid);
            if (!co_await wait_ended(target, deadline)) {
                ++running;
            }
        }
        if (running > 0 || Clock::now() >= deadline) {
            outcome.remaining = running;
            break;
        }
    }
    outcome.killed = killed.size();
    co_return outcome;
}

}  // namespace tarnwick::networking
