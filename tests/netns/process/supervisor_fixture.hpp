#pragma once
// Shared by the supervision tests: a runtime, real named namespaces, the log records as the sink
// sees them, and the children of this process as /proc shows them.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "networking/netns.hpp"
#include "process/app_process_handle.hpp"
#include "process/supervisor.hpp"
#include "support/escaped_exceptions.hpp"

namespace tarnwick::process::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

struct Record {
    log::Level level;
    std::string target;
    std::string message;
    Clock::time_point at;

    // "I message", the level's letter first, as the tests compare them.
    std::string line() const {
        static constexpr const char* kLetters = "?EWIDT";
        return fmt::format("{} {}", kLetters[static_cast<int>(level)], message);
    }
};

// Every record from install until destruction, with a wait for the one a test expects next.
class RecordLog {
public:
    RecordLog() : shared_(std::make_shared<Shared>()) {
        log::install(
            {.threshold = log::Level::Trace,
             .sink = tarnwick::testing::watching(
                 [shared = shared_](log::Level level, std::string_view target, std::string_view message) {
                     {
                         std::lock_guard lock(shared->mutex);
                         shared->records.push_back({level, std::string(target), std::string(message), Clock::now()});
                     }
                     shared->changed.notify_all();
                 })});
    }
    ~RecordLog() { tarnwick::testing::install_watching_logger(); }
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    std::vector<Record> records() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->records;
    }

    void clear() {
        std::lock_guard lock(shared_->mutex);
        shared_->records.clear();
    }

    // The supervision records and the core target's (the supervisor failure lines), as lines.
    Lines lines() const {
        Lines out;
        for (const auto& record : records()) {
            if (record.target == log::target::process || record.target == log::target::core) {
                out.push_back(record.line());
            }
        }
        return out;
    }

    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    // Waits until `line` has been logged `times` times; false after `limit`.
    bool wait_for(const std::string& line, std::size_t times = 1, Clock::duration limit = 10s) const {
        return wait_until([&] { return count_locked(line) >= times; }, limit);
    }

    // The time of the `nth` (from 1) record with this line.
    std::optional<Clock::time_point> time_of(const std::string& line, std::size_t nth = 1) const {
        std::size_t seen = 0;
        for (const auto& record : records()) {
            if (record.line() == line && ++seen == nth) {
                return record.at;
            }
        }
        return std::nullopt;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Record> records;
    };

    std::size_t count_locked(const std::string& line) const {
        return static_cast<std::size_t>(std::count_if(shared_->records.begin(), shared_->records.end(),
                                                      [&](const Record& r) { return r.line() == line; }));
    }
    bool wait_until(const std::function<bool()>& done, Clock::duration limit) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, limit, done);
    }

    std::shared_ptr<Shared> shared_;
};

// A process whose parent is this one, as /proc/PID/stat tells.
struct ChildInfo {
    pid_t pid = 0;
    char state = '?';
    std::string comm;
};

inline std::vector<ChildInfo> children_of_this_process() {
    std::vector<ChildInfo> out;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) {
            continue;  // gone meanwhile
        }
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        ChildInfo info;
        info.pid = std::stoi(name);
        info.comm = stat.substr(open + 1, close - open - 1);
        info.state = stat[close + 2];
        const pid_t parent = std::stoi(stat.substr(close + 4));
        if (parent == self) {
            out.push_back(info);
        }
    }
    return out;
}

// Live (not zombie) children running `comm`.
inline std::vector<pid_t> live_children(const std::string& comm) {
    std::vector<pid_t> out;
    for (const auto& child : children_of_this_process()) {
        if (child.comm == comm && child.state != 'Z') {
            out.push_back(child.pid);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until exactly `count` live children run `comm`.
inline std::vector<pid_t> wait_for_children(const std::string& comm, std::size_t count, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto found = live_children(comm);
        if (found.size() == count || Clock::now() > deadline) {
            return found;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// True once this process has no child left, running or zombie; false after `limit`.
inline bool wait_for_no_children(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (children_of_this_process().empty()) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The words a process runs with, NUL-terminated each. A process that is still in exec has the new
// name before its arguments, so this waits for them.
inline std::string command_line_of(pid_t pid, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
        std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!words.empty() || Clock::now() > deadline) {
            return words;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Live (not zombie) processes anywhere in the sandbox running exactly `words`, so an app's
// background processes count too, whoever their parent is now.
inline std::vector<pid_t> live_processes(const std::vector<std::string>& words) {
    std::string wanted;
    for (const auto& word : words) {
        wanted += word;
        wanted += '\0';
    }
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::string line;
        try {
            std::ifstream in(entry.path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // gone while being read: libstdc++ throws for the read's ESRCH
        }
        if (line == wanted) {  // a zombie's command line is empty
            out.push_back(std::stoi(name));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until exactly `count` live processes run `words`.
inline std::vector<pid_t> wait_for_processes(const std::vector<std::string>& words, std::size_t count,
                                             Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto found = live_processes(words);
        if (found.size() == count || Clock::now() > deadline) {
            return found;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The test process is the sandbox's first process, so an app's orphans end as its children; this
// collects them as they end. True once this process has no child left; false after `limit`. Call it
// only once no supervisor is left to wait for a child of its own.
inline bool reap_orphans(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto children = children_of_this_process();
        if (children.empty()) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        for (const auto& child : children) {
            ::waitpid(child.pid, nullptr, WNOHANG);
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Waits until the child `pid` of this process is stopped by a signal, leaving the stop to be
// reported again to whoever else waits for it.
inline bool wait_until_stopped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return info.si_code == CLD_STOPPED;
}

inline ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return st.st_ino;
}

inline config::NamespaceConfig app_config(std::string name, std::string command, std::vector<std::string> args,
                                          config::RestartPolicy restart) {
    config::NamespaceConfig app;
    app.name = std::move(name);
    app.command = std::move(command);
    app.args = std::move(args);
    app.restart = restart;
    app.index = 1;
    return app;
}

inline const config::RestartPolicy kAlways = config::RestartPolicy::Always;
inline const config::RestartPolicy kNever = config::RestartPolicy::Never;

// One supervised app: the handle the API would hold and the supervisor task.
struct SupervisedApp {
    AppProcessHandle handle;
    JoinHandle task;
};

// A runtime, the namespace twns-1 and a shutdown channel; apps are started on demand.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { namespaces_.push_back(networking::NamedNamespace::create("twns-1")); }
    void TearDown() override {
        for (const auto& netns : namespaces_) {
            if (std::filesystem::exists(netns.path())) {
                networking::remove_named_namespace(netns.path());
            }
        }
    }

    void add_namespace(const std::string& name) { namespaces_.push_back(networking::NamedNamespace::create(name)); }

    SupervisedApp start(config::NamespaceConfig app, std::uint64_t backoff_secs,
                        const std::string& namespace_name = "twns-1") {
        const std::string name = app.name;
        auto [handle, commands] = AppProcessHandle::create(runtime_.executor(), std::move(app));
        auto task = spawn_supervisor(runtime_.executor(), name, namespace_name, handle.config(),
                                     RestartBackoff(backoff_secs), shutdown_.subscribe(), std::move(commands));
        return SupervisedApp{std::move(handle), std::move(task)};
    }

    void send_shutdown() { shutdown_.send({}); }

    TaskOutcome join(const SupervisedApp& app) { return runtime_.block_on(app.task.join()); }

    // The restart request as the API makes it; its error's chain when it fails.
    std::optional<std::string> restart(const AppProcessHandle& handle) {
        try {
            runtime_.block_on(handle.restart());
            return std::nullopt;
        } catch (const Error& error) {
            return error.inline_text();
        }
    }

    void update(const AppProcessHandle& handle, config::NamespaceConfig app) {
        runtime_.block_on(handle.update_config(std::move(app)));
    }

    RecordLog log_;
    Runtime runtime_{4};
    ShutdownSender shutdown_ = make_shutdown_channel(runtime_.executor());
    std::vector<networking::NamedNamespace> namespaces_;
};

}  // namespace tarnwick::process::testing
