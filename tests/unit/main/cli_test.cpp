// The command line, run against the built daemon.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

using testing::daemon_path;
using testing::run_program;

// A configuration path that does not exist is refused before anything else is looked at.
std::string cannot_canonicalize(const std::string& path,
                                const std::string& cause = "No such file or directory (os error 2)") {
    // Builds the exact standard error for a refused path: the error line, a blank line, then
    // "Caused by:" with the cause indented four spaces.
    return "Error: cannot canonicalize config path " + path + "\n\nCaused by:\n    " + cause + "\n";
}
// Every row that uses this relies on cfg.yaml being absent from the working directory the tests
// run in.
const std::string kMissing = cannot_canonicalize("cfg.yaml");

struct CliCase {
    std::vector<std::string> argv;  // argv[0] included
    // Expected standard output and standard error, each compared in full, and the expected exit
    // status.
    std::string out;
    std::string err;
    int status;
};

// Usage goes to standard output and names the program by argv[0] exactly as given.
std::string usage(const std::string& program) {
    return "Usage: " + program + " <config-file.yaml> [-v|-vv|-vvv]\n       " + program + " --version\n";
}

// Arguments are read left to right and the first decisive one wins: "-h -x" prints usage but "-x
// -h" is refused, and two paths are refused before a later -V is reached. Verbosity flags alone
// still print usage. Counts add up and stop at 3, and --verbose counts as one. The level is
// announced on standard error before the path is checked. Combined or unknown dashes, including
// "-", "--" and "-hv", are refused and echoed byte for byte.
TEST(CliTest, ArgumentTable) {
    const std::string vvvv = "-vvvv";
    // Far longer than a file name may be: as a path it fails with os error 36, and as a flag it is
    // echoed whole.
    const std::string long_arg(100000, 'x');
    const CliCase cases[] = {
        {{"tarnwick"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "-h"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "--help"}, usage("tarnwick"), "", 0},
        {{"tw", "-V"}, "tw 0.0.0-dev\n", "", 0},
        {{"/usr/sbin/tarnwick", "--version"}, "/usr/sbin/tarnwick 0.0.0-dev\n", "", 0},
        {{"tarnwick", "cfg.yaml", "-h"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "-h", "-x"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "-x", "-h"}, "", "Error: unknown argument: -x\n", 1},
        {{"tarnwick", "a", "b", "-V"}, "", "Error: config path is specified more than once\n", 1},
        {{"tarnwick", "-V", "a", "b"}, "tarnwick 0.0.0-dev\n", "", 0},
        {{"tarnwick", vvvv}, "", "Error: unknown argument: -vvvv\n", 1},
        {{"tarnwick", "-"}, "", "Error: unknown argument: -\n", 1},
        {{"tarnwick", "--"}, "", "Error: unknown argument: --\n", 1},
        {{"tarnwick", "--verbose=2"}, "", "Error: unknown argument: --verbose=2\n", 1},
        {{"tarnwick", "-hv"}, "", "Error: unknown argument: -hv\n", 1},
        {{"tarnwick", "-v"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "-v", "-vv", "-vvv"}, usage("tarnwick"), "", 0},
        {{"tarnwick", "-\xff"}, "", "Error: unknown argument: -\xff\n", 1},
        {{"tarnwick", "-" + long_arg}, "", "Error: unknown argument: -" + long_arg + "\n", 1},
        {{"tarnwick", "cfg.yaml"}, "", kMissing, 1},
        {{"tarnwick", ""}, "", cannot_canonicalize(""), 1},
        {{"tarnwick", "\xff\xfe.yaml"}, "", cannot_canonicalize("\xff\xfe.yaml"), 1},
        {{"tarnwick", long_arg}, "", cannot_canonicalize(long_arg, "File name too long (os error 36)"), 1},
        {{"tarnwick", "cfg.yaml", "-v"}, "", "[D] verbosity level set to 1\n" + kMissing, 1},
        {{"tarnwick", "-vv", "cfg.yaml"}, "", "[D] verbosity level set to 2\n" + kMissing, 1},
        {{"tarnwick", "-v", "-vv", "cfg.yaml"}, "", "[D] verbosity level set to 3\n" + kMissing, 1},
        {{"tarnwick", "-vvv", "-vvv", "cfg.yaml"}, "", "[D] verbosity level set to 3\n" + kMissing, 1},
        {{"tarnwick", "--verbose", "cfg.yaml"}, "", "[D] verbosity level set to 1\n" + kMissing, 1},
    };
    for (const auto& c : cases) {
        // Labels a failure by the first argument cut to 40 characters, or by the program name when
        // there is no argument.
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1].substr(0, 40) : c.argv[0]);
        // NO_COLOR keeps the "[D]" prefix free of escape sequences, so it compares as plain text.
        const auto result = run_program(daemon_path(), c.argv, {"NO_COLOR=1"});
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

// 300 flags of three each still end at level 3, the cap.
TEST(CliTest, VerbositySaturatesOverManyFlags) {
    std::vector<std::string> argv{"tarnwick"};
    for (int i = 0; i < 300; ++i) {
        argv.emplace_back("-vvv");
    }
    argv.emplace_back("cfg.yaml");
    const auto result = run_program(daemon_path(), argv, {"NO_COLOR=1"});
    EXPECT_EQ(result.err, "[D] verbosity level set to 3\n" + kMissing);
    EXPECT_EQ(result.status, 1);
}

TEST(CliTest, NoArgumentsAtAllUsesTheDefaultName) {
    // An empty argument list, without even argv[0].
    const auto result = run_program(daemon_path(), {}, {});
    // Newer kernels hand a program started without arguments one empty argument instead.
    EXPECT_TRUE(result.out == usage("tarnwick") || result.out == usage("")) << result.out;
    EXPECT_EQ(result.status, 0);
}

TEST(CliTest, ColourIsForcedByClicolorForce) {
    // CLICOLOR_FORCE turns colour on even though the test captures standard error. rfind at
    // position 0 checks only that the output starts with the coloured first line.
    const auto result = run_program(daemon_path(), {"tarnwick", "-v", "cfg.yaml"}, {"CLICOLOR_FORCE=1"}, true);
    EXPECT_EQ(result.err.rfind("\x1b[1;34m[\x1b[0m\x1b[1;32mD\x1b[0m\x1b[1;34m]\x1b[0m verbosity level set to 1\n", 0),
              0u);
}

// A directory of configuration files, removed afterwards.
class ConfigFiles : public ::testing::Test {
protected:
    // Writes in binary mode so the bytes reach the file unchanged. The temporary stream is closed
    // at the end of its statement, so the file is complete before its path is returned.
    std::string file(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }

    // Declared before dir_ because members are initialised in declaration order and dir_ reads
    // temp_.path().
    testing::TempDir temp_;
    // Canonical, so that expected messages match the paths the daemon prints after canonicalizing
    // the config path.
    std::filesystem::path dir_ = std::filesystem::canonical(temp_.path());
};

// A minimal config that is otherwise accepted, so each row fails only on what it appends.
const std::string kOneApp = "apps:\n  - name: web\n    command: /usr/bin/web\n";

TEST_F(ConfigFiles, RefusedBeforeAnythingIsStarted) {
    const std::string broken = file("broken.yaml", "apps:\n  - name: web\n");
    std::filesystem::create_symlink(broken, dir_ / "link.yaml");
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"tarnwick", file("bare.yaml", "---\n")}, "Error: config must contain at least one app\n"},
        {{"tarnwick", file("empty.yaml", "")},
         "Error: cannot parse yaml " + (dir_ / "empty.yaml").string() +
             "\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n"},
        {{"tarnwick", (dir_ / "link.yaml").string()},
         "Error: cannot parse yaml " + broken +
             "\n\nCaused by:\n    apps[0]: missing field `command` at line 2 column 5\n"},
        {{"tarnwick", file("bind.yaml", kOneApp + "dns:\n  bind: localhost:53\n")},
         "Error: dns.bind=localhost:53 is not a valid socket address\n\nCaused by:\n    invalid socket address "
         "syntax\n"},
        {{"tarnwick",
          file("lan.yaml", kOneApp + "gateway:\n  enabled: true\n  lan_ifaces: [\"eth1\\nflush ruleset\"]\n")},
         "Error: gateway.lan_ifaces contains an invalid interface name: eth1\nflush ruleset\n"},
        {{"tarnwick", file("unclosed.yaml", "apps:\n  - name: web\n    command: \"/usr/bin/web\n    restart: never\n")},
         "Error: cannot parse yaml " + (dir_ / "unclosed.yaml").string() +
             "\n\nCaused by:\n    apps[0].command: illegal EOF in scalar at line 3 column 14\n"},
        {{"tarnwick", file("latin1.yaml", "apps: [caf\xe9]\n")},
         "Error: cannot read config " + (dir_ / "latin1.yaml").string() +
             "\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const auto result = run_program(daemon_path(), c.argv, {"NO_COLOR=1"});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
    }
}

}  // namespace
}  // namespace tarnwick
