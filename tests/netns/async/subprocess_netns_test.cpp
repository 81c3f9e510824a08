// Children started inside a named network namespace are in it, and no thread of the runtime ever
// leaves its own namespace for that.
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

#include "async/runtime.hpp"
#include "async/subprocess.hpp"
#include "async/task.hpp"
#include "support/run_program.hpp"

namespace tarnwick {
namespace {

// Namespaces are compared by the inode of their ns file; on a failed stat the test is marked
// failed and 0 is returned, so the remaining checks still run.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return st.st_ino;
}

struct Started {
    int index = 0;
    bool wanted_namespace = false;
    ino_t namespace_inode = 0;
    int status = -1;
};

// Built outside the coroutine: g++ 12 miscompiles aggregate temporaries inside them.
SpawnOptions sleeper(int index, int namespace_fd) {
    // sleep 30 keeps the child alive long enough for its /proc entry to be read; it is killed
    // right afterwards.
    SpawnOptions options{.program = "sleep", .args = {"30"}, .stdin_mode = StdinMode::Null};
    // Of the 60 indexes, 20 ask for the namespace by path, 20 by an open descriptor and 20 for
    // none.
    switch (index % 3) {
        case 0: options.network_namespace = NetnsPath{"/run/netns/tw-spawn"}; break;
        case 1: options.network_namespace = NetnsFd{namespace_fd}; break;
        default: break;  // stays in the sandbox's own namespace
    }
    return options;
}

Task<void> start_and_look(int index, int namespace_fd, std::mutex& mutex, std::vector<Started>& seen) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = sleeper(index, namespace_fd);
    auto child = spawn_child(executor, options);
    Started started{.index = index, .wanted_namespace = options.network_namespace.has_value()};
    // Read while the child is still alive, before kill.
    started.namespace_inode = inode_of(fmt::format("/proc/{}/ns/net", child.pid()));
    child.kill();
    // The status is kept for the check that the child ended by a signal.
    started.status = co_await child.wait();
    // Tasks run on several workers, so the shared vector is appended under the lock.
    std::lock_guard lock(mutex);
    seen.push_back(started);
}

TEST(SubprocessNetnsTest, ChildIsInTheNamespaceWhileNoWorkerEverMoves) {
    const auto added = testing::run_program("/usr/sbin/ip", {"ip", "netns", "add", "tw-spawn"});
    ASSERT_EQ(added.status, 0) << added.err;
    const ino_t target = inode_of("/run/netns/tw-spawn");
    // The test thread's own namespace, which every worker must still be in at the end.
    const ino_t home = inode_of("/proc/thread-self/ns/net");
    ASSERT_NE(target, home);

    // At least 4 workers, so that spawns run at the same time on several threads.
    Runtime runtime(std::max(4u, Runtime::default_worker_count()));
    UniqueFd namespace_fd(::open("/run/netns/tw-spawn", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(namespace_fd);
    std::mutex mutex;
    std::vector<Started> seen;
    std::vector<JoinHandle> tasks;
    for (int i = 0; i < 60; ++i) {
        tasks.push_back(spawn_task(runtime.executor(), "spawn", start_and_look(i, namespace_fd.get(), mutex, seen)));
    }
    for (auto& task : tasks) {
        EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Succeeded);
    }
    ASSERT_EQ(seen.size(), 60u);
    for (const auto& s : seen) {
        SCOPED_TRACE(s.index);
        // Children with no namespace asked for must stay in the test thread's namespace.
        EXPECT_EQ(s.namespace_inode, s.wanted_namespace ? target : home);
        EXPECT_TRUE(WIFSIGNALED(s.status));
    }
    // After every spawn has finished, each worker thread must still be in the home namespace.
    for (const pid_t tid : runtime.worker_thread_ids()) {
        EXPECT_EQ(inode_of(fmt::format("/proc/self/task/{}/ns/net", tid)), home) << "worker " << tid;
    }
    EXPECT_EQ(inode_of("/proc/thread-self/ns/net"), home);
}

}  // namespace
}  // namespace tarnwick
