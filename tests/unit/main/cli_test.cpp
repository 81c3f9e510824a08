// The command line, run against the built daemon.
#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace tarnwick {
namespace {

using testing::daemon_path;
using testing::run_program;

const std::string kNotYet = "Error: daemon start-up is not available in this build yet\n";

struct CliCase {
    std::vector<std::string> argv;  // argv[0] included
    std::string out;
    std::string err;
    int status;
};

std::string usage(const std::string& program) {
    return "Usage: " + program + " <config-file.yaml> [-v|-vv|-vvv]\n       " + program + " --version\n";
}

TEST(CliTest, ArgumentTable) {
    const std::string vvvv = "-vvvv";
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
        {{"tarnwick", "cfg.yaml"}, "", kNotYet, 1},
        {{"tarnwick", ""}, "", kNotYet, 1},
        {{"tarnwick", "\xff\xfe.yaml"}, "", kNotYet, 1},
        {{"tarnwick", long_arg}, "", kNotYet, 1},
        {{"tarnwick", "cfg.yaml", "-v"}, "", "[D] verbosity level set to 1\n" + kNotYet, 1},
        {{"tarnwick", "-vv", "cfg.yaml"}, "", "[D] verbosity level set to 2\n" + kNotYet, 1},
        {{"tarnwick", "-v", "-vv", "cfg.yaml"}, "", "[D] verbosity level set to 3\n" + kNotYet, 1},
        {{"tarnwick", "-vvv", "-vvv", "cfg.yaml"}, "", "[D] verbosity level set to 3\n" + kNotYet, 1},
        {{"tarnwick", "--verbose", "cfg.yaml"}, "", "[D] verbosity level set to 1\n" + kNotYet, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1].substr(0, 40) : c.argv[0]);
        const auto result = run_program(daemon_path(), c.argv, {"NO_COLOR=1"});
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

TEST(CliTest, VerbositySaturatesOverManyFlags) {
    std::vector<std::string> argv{"tarnwick"};
    for (int i = 0; i < 300; ++i) {
        argv.emplace_back("-vvv");
    }
    argv.emplace_back("cfg.yaml");
    const auto result = run_program(daemon_path(), argv, {"NO_COLOR=1"});
    EXPECT_EQ(result.err, "[D] verbosity level set to 3\n" + kNotYet);
    EXPECT_EQ(result.status, 1);
}

TEST(CliTest, NoArgumentsAtAllUsesTheDefaultName) {
    const auto result = run_program(daemon_path(), {}, {});
    // Newer kernels hand a program started without arguments one empty argument instead.
    EXPECT_TRUE(result.out == usage("tarnwick") || result.out == usage("")) << result.out;
    EXPECT_EQ(result.status, 0);
}

TEST(CliTest, ColourIsForcedByClicolorForce) {
    const auto result = run_program(daemon_path(), {"tarnwick", "-v", "cfg.yaml"}, {"CLICOLOR_FORCE=1"}, true);
    EXPECT_EQ(result.err.rfind("\x1b[1;34m[\x1b[0m\x1b[1;32mD\x1b[0m\x1b[1;34m]\x1b[0m verbosity level set to 1\n", 0),
              0u);
}

}  // namespace
}  // namespace tarnwick
