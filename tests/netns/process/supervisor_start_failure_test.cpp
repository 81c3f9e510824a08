// A start that fails ends the supervisor at once with its error, logged as the supervisor's failure
// line; there is no retry and no back-off, and the app is never run through a shell.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "supervisor_fixture.hpp"

namespace tarnwick::process::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

class StartFailureTest : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        // Every sandbox is PID 1 of its own, so the process id names nothing unique.
        std::string pattern = (fs::temp_directory_path() / "tw-start-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Would run if the file were ever handed to /bin/sh.
        const std::string body = fmt::format("touch {}\n", (dir_ / "ran").string());
        write_file(dir_ / "plain", body, 0755);
        write_file(dir_ / "tw-plain-on-path", body, 0755);
        write_file(dir_ / "not-executable", "#!/bin/sh\n" + body, 0644);
        // Not a namespace, only a file where one would be.
        write_file(fs::path(networking::NETNS_RUN_DIR) / "twns-file", "", 0644);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", fmt::format("{}:{}", dir_.string(), path ? path : "/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        SupervisorTest::TearDown();
        fs::remove(fs::path(networking::NETNS_RUN_DIR) / "twns-file");
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    fs::path dir_;
};

struct StartFailureCase {
    const char* name;
    std::string namespace_name;
    std::string command;
    std::string error;  // the supervisor's failure line after "app=a supervisor failed: "
};

TEST_F(StartFailureTest, FirstStartFailsWithTheStepsError) {
    const std::string plain = (dir_ / "plain").string();
    const std::string not_executable = (dir_ / "not-executable").string();
    const StartFailureCase cases[] = {
        {"namespace missing", "twns-404", "sleep",
         "app=a cannot open namespace twns-404: No such file or directory (os error 2)"},
        {"namespace name leaving the directory", "../twns-1", "sleep",
         "app=a cannot open namespace ../twns-1: invalid namespace name ../twns-1"},
        {"file that is no namespace", "twns-file", "sleep",
         "app=a cannot enter namespace twns-file: Invalid argument (os error 22)"},
        {"program not on the search path", "twns-1", "tw-no-such-program",
         "app=a cannot be spawned: No such file or directory (os error 2)"},
        {"program path missing", "twns-1", "/nonexistent/tw-program",
         "app=a cannot be spawned: No such file or directory (os error 2)"},
        {"file without #! line", "twns-1", plain, "app=a cannot be spawned: Exec format error (os error 8)"},
        {"file without #! line found on the search path", "twns-1", "tw-plain-on-path",
         "app=a cannot be spawned: Exec format error (os error 8)"},
        {"file not executable", "twns-1", not_executable, "app=a cannot be spawned: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start(app_config("a", c.command, {}, kAlways), 0, c.namespace_name);
        EXPECT_EQ(join(app), TaskOutcome::Failed);
        Lines expected;
        if (c.error.find("cannot open namespace") == std::string::npos) {
            expected.push_back(
                fmt::format("I app=a spawning in namespace={} command={} args=[]", c.namespace_name, c.command));
        }
        expected.push_back("E app=a supervisor failed: " + c.error);
        EXPECT_EQ(log_.lines(), expected);
        EXPECT_EQ(restart(app.handle), "cannot send restart command to app supervisor: channel closed");
        EXPECT_TRUE(wait_for_no_children());
        log_.clear();
    }
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

// The namespace is opened afresh for every start: one removed while the app runs fails the next.
TEST_F(StartFailureTest, NamespaceGoneBeforeTheNextStart) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 0);
    const auto child = wait_for_children("sleep", 1);
    ASSERT_EQ(child.size(), 1u);
    networking::remove_named_namespace(namespaces_[0].path());
    ASSERT_EQ(::kill(child[0], SIGKILL), 0);
    EXPECT_EQ(join(app), TaskOutcome::Failed);
    EXPECT_EQ(log_.lines(),
              (Lines{"I app=a spawning in namespace=twns-1 command=sleep args=[\"30\"]",
                     "W app=a exited with status=signal: 9 (SIGKILL)", "I app=a restarting",
                     "E app=a supervisor failed: app=a cannot open namespace twns-1: No such file or directory (os "
                     "error 2)"}));
    EXPECT_TRUE(wait_for_no_children());
}

}  // namespace
}  // namespace tarnwick::process::testing
