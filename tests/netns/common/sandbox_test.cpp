// The sandbox every network test stands in: a namespace of its own with nothing but loopback.
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> entries(const char* path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path)) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

TEST(SandboxTest, OnlyLoopbackAndNoNamedNamespaces) {
    EXPECT_EQ(entries("/sys/class/net"), std::vector<std::string>{"lo"});
    EXPECT_TRUE(entries("/run/netns").empty());
    EXPECT_EQ(::getpid(), 1);
    std::ifstream operstate("/sys/class/net/lo/flags");
    std::string flags;
    operstate >> flags;
    EXPECT_EQ(std::stoul(flags, nullptr, 16) & 1u, 1u);  // IFF_UP
}

}  // namespace
