#pragma once
// Shared by the tests of the daemon's packet-filter state: the real nft and iptables, the search
// path the runners see, and a mount that makes a kernel setting refuse reads or writes. Everything
// here acts inside the sandbox only.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "support/run_program.hpp"

namespace tarnwick::netfilter::testing {

inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Standard output of `tool` (nft or iptables, from /usr/sbin); the test fails when it does not exit 0.
inline std::string run_tool(const std::string& tool, std::vector<std::string> args) {
    std::string command = tool;
    for (const auto& arg : args) {
        command += " " + arg;
    }
    args.insert(args.begin(), tool);
    const auto result = tarnwick::testing::run_program("/usr/sbin/" + tool, args);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}
inline std::string nft(std::vector<std::string> args) { return run_tool("nft", std::move(args)); }
inline std::string iptables(std::vector<std::string> args) { return run_tool("iptables", std::move(args)); }

// The names `nft list tables` shows, "inet tarnwick" and so on.
inline std::vector<std::string> nft_tables() {
    std::vector<std::string> names;
    std::istringstream in(nft({"list", "tables"}));
    for (std::string word, family, name; in >> word >> family >> name;) {
        names.push_back(family + " " + name);
    }
    return names;
}

// Sets PATH for the lifetime of the object. Construct it before any thread that spawns exists.
class SearchPath {
public:
    explicit SearchPath(const std::string& path) {
        if (const char* old = std::getenv("PATH")) {
            saved_ = old;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    std::string saved_;
};

// A directory that holds only links to the named tools of /usr/sbin, for a search path without the
// others.
class ToolDirectory {
public:
    explicit ToolDirectory(const std::vector<std::string>& tools) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-path-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        for (const auto& tool : tools) {
            std::filesystem::create_symlink("/usr/sbin/" + tool, dir_ / tool);
        }
    }
    ~ToolDirectory() { std::filesystem::remove_all(dir_); }
    ToolDirectory(const ToolDirectory&) = delete;
    ToolDirectory& operator=(const ToolDirectory&) = delete;

    std::string path() const { return dir_.string(); }

private:
    std::filesystem::path dir_;
};

// Mounts `source` over `target` (a file), read-only when asked, until dropped. The sandbox's
// mounts are private, so nothing of it shows outside.
class FileMount {
public:
    FileMount(const std::string& source, const std::string& target, bool read_only) : target_(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "bind " << source << " on " << target << ": " << std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (read_only && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ADD_FAILURE() << "remount " << target << " read-only: " << std::strerror(errno);
        }
    }
    ~FileMount() {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    FileMount(const FileMount&) = delete;
    FileMount& operator=(const FileMount&) = delete;

private:
    std::string target_;
    bool mounted_ = false;
};

}  // namespace tarnwick::netfilter::testing
