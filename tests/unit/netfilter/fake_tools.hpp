#pragma once

// Stand-ins for nft and iptables: shell scripts in a temporary directory that becomes the whole
// search path. Each run records its arguments, its standard streams and its input, and exits as
// told by files the test writes before the run.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::testing {

class FakeTools {
public:
    FakeTools() {
        install("nft");
        install("iptables");
        if (const char* path = std::getenv("PATH")) {
            saved_path_ = path;
        }
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeTools() {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        }
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    void remove(const std::string& tool) const { std::filesystem::remove(dir_ / tool); }

    // How run number `call` (from 1) ends.
    void exit_code(int call, int code) const { put("exit." + std::to_string(call), std::to_string(code)); }
    void standard_error(int call, const std::string& text) const { put("stderr." + std::to_string(call), text); }
    void killed_by(int call, const std::string& signal) const { put("signal." + std::to_string(call), signal); }
    // What every run writes to standard output.
    void standard_output(const std::string& text) const { put("stdout", text); }
    // nft -f - exits without reading its script.
    void leave_script_unread() const { put("noread", ""); }

    int calls() const {
        std::ifstream in(dir_ / "calls");
        int n = 0;
        in >> n;
        return n;
    }
    // argv of run `call`, argv[0] being the tool's name.
    std::vector<std::string> args(int call) const {
        const std::string raw = get("args." + std::to_string(call));
        std::vector<std::string> words;
        std::string word;
        for (char ch : raw) {
            if (ch == '\0') {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(ch);
            }
        }
        return words;
    }
    std::string input(int call) const { return get("stdin." + std::to_string(call)); }
    // What descriptors 0, 1 and 2 of run `call` pointed at.
    std::vector<std::string> streams(int call) const {
        std::istringstream in(get("fds." + std::to_string(call)));
        std::vector<std::string> links;
        for (std::string line; std::getline(in, line);) {
            links.push_back(line);
        }
        return links;
    }

private:
    void install(const std::string& name) const {
        const auto path = dir_ / name;
        std::ofstream(path) << R"sh(#!/bin/sh
PATH=/usr/bin:/bin
dir=${0%/*}
n=$(( $(cat "$dir/calls" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/calls"
printf '%s\0' "${0##*/}" "$@" > "$dir/args.$n"
printf '%s\n' "$(readlink /proc/$$/fd/0)" "$(readlink /proc/$$/fd/1)" "$(readlink /proc/$$/fd/2)" > "$dir/fds.$n"
if [ "$1" = "-f" ] && [ ! -e "$dir/noread" ]; then cat > "$dir/stdin.$n"; fi
if [ -e "$dir/stdout" ]; then cat "$dir/stdout"; fi
if [ -e "$dir/stderr.$n" ]; then cat "$dir/stderr.$n" >&2; fi
if [ -e "$dir/signal.$n" ]; then kill -s "$(cat "$dir/signal.$n")" $$; fi
exit "$(cat "$dir/exit.$n" 2>/dev/null || echo 0)"
)sh";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    void put(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
    std::string get(const std::string& name) const {
        std::ifstream in(dir_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    tarnwick::testing::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
    std::optional<std::string> saved_path_;
};

// The chain a task failed with; nothing when it succeeded.
inline std::optional<std::vector<std::string>> failure_of(Runtime& runtime, Task<void> task) {
    try {
        runtime.block_on(std::move(task));
        return std::nullopt;
    } catch (const Error& error) {
        return error.chain();
    }
}

}  // namespace tarnwick::testing
