// Saving a configuration that is a mount point of its own, as a container gets it: one file bound
// over another. The sandbox's mount namespace keeps the bind mounts away from the machine.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "config/config.hpp"
#include "config/config_encode.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::config {
namespace {

using ::tarnwick::testing::read_file;
using ::tarnwick::testing::TempDir;
using ::tarnwick::testing::write_file;

// `source` bound over `target` until the end of the scope.
class BindMount {
public:
    // Throws std::system_error carrying errno if the bind fails; target_ is kept only so that the
    // destructor can unmount it.
    BindMount(const std::filesystem::path& source, std::filesystem::path target) : target_(std::move(target)) {
        if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind mount");
        }
    }
    // Not copyable, so each mount is unmounted exactly once.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    // MNT_DETACH detaches at once even if the target is busy; the result is ignored, since a
    // destructor cannot report it.
    ~BindMount() { ::umount2(target_.c_str(), MNT_DETACH); }

private:
    std::filesystem::path target_;
};

// Lists a single directory level, sorted so that comparisons do not depend on readdir order.
std::vector<std::string> entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConfigFileMountTest, SaveWritesASingleFileBindMountInPlace) {
    TempDir host;
    TempDir container;
    write_file(host / "tarnwick.yaml", "apps:\n  - name: web\n    command: /usr/bin/web\n");
    // Owner 65534:65533 and mode 0640 are set so that the checks below can show that the save
    // keeps both; chown needs privilege in the sandbox.
    ASSERT_EQ(::chown((host / "tarnwick.yaml").c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod((host / "tarnwick.yaml").c_str(), 0640), 0);
    // A file bind mount needs an existing file at the target.
    write_file(container / "cfg.yaml", "");
    const BindMount mount(host / "tarnwick.yaml", container / "cfg.yaml");

    Config config = Config::load_from_file(container / "cfg.yaml");
    config.apps[0].args = {"--saved"};
    // Saved through the mount point; the later directory listings show that no temporary or backup
    // file is left in either directory.
    config.save_to_file(container / "cfg.yaml");

    // The saved text is the encoding of the config with its app index reset to 0, while loading
    // the file again gives back the numbered config.
    Config unnumbered = config;
    unnumbered.apps[0].index = 0;
    EXPECT_EQ(read_file(host / "tarnwick.yaml"), encode_config_yaml(unnumbered));
    EXPECT_EQ(Config::load_from_file(container / "cfg.yaml"), config);
    struct stat st {};
    ASSERT_EQ(::stat((host / "tarnwick.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(container.path()), std::vector<std::string>{"cfg.yaml"});
    EXPECT_EQ(entries(host.path()), std::vector<std::string>{"tarnwick.yaml"});
}

}  // namespace
}  // namespace tarnwick::config
