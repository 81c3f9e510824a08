// The rules store on storage that refuses it: a read-only file system and a full one. The small
// file systems are mounted in the sandbox's own mount namespace, where root cannot write through a
// read-only mount as it can through a plain chmod.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "rules/rules_store.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::rules {
namespace {

using ::tarnwick::testing::TempDir;

// A tmpfs on `target` until the end of the scope.
class Tmpfs {
public:
    Tmpfs(std::filesystem::path target, const char* options) : target_(std::move(target)) {
        if (::mount("tmpfs", target_.c_str(), "tmpfs", 0, options) != 0) {
            throw std::system_error(errno, std::generic_category(), "mount tmpfs");
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    ~Tmpfs() { ::umount2(target_.c_str(), MNT_DETACH); }

    void make_read_only() const {
        if (::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "remount read-only");
        }
    }

    // Writes into one file until the file system takes no more.
    void fill() const {
        const UniqueFd file(::open((target_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!file) {
            throw std::system_error(errno, std::generic_category(), "create filler");
        }
        const std::string block(4096, 'x');
        while (::write(file.get(), block.data(), block.size()) > 0) {
        }
        if (errno != ENOSPC) {
            throw std::system_error(errno, std::generic_category(), "fill");
        }
    }

private:
    std::filesystem::path target_;
};

std::vector<std::string> open_failure(const std::filesystem::path& db) {
    try {
        RulesStore::open(db);
        return {"opened"};
    } catch (const Error& e) {
        return e.chain();
    }
}

// Opening or creating on a file system remounted read-only, and on one filled to the last byte.
// SQLite's "database or disk is full" names its cause already and gets nothing added.
TEST(RulesStoreStorageTest, FailuresNameTheSystemsReason) {
    const struct {
        const char* name;
        bool existing;
        void (Tmpfs::*spoil)() const;
        std::vector<std::string> chain;
    } cases[] = {
        {"new database, read-only",
         false,
         &Tmpfs::make_read_only,
         {"cannot open rules sqlite db {db}", "unable to open database file (Read-only file system)"}},
        {"existing database, read-only",
         true,
         &Tmpfs::make_read_only,
         {"cannot initialize rules sqlite schema", "unable to open database file (Read-only file system)"}},
        {"new database, full",
         false,
         &Tmpfs::fill,
         {"cannot initialize rules sqlite schema", "database or disk is full"}},
        {"existing database, full",
         true,
         &Tmpfs::fill,
         {"cannot initialize rules sqlite schema", "disk I/O error (No space left on device)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directory(dir / "mnt");
        const Tmpfs mounted(dir / "mnt", "size=256k");
        const auto db = dir / "mnt/rules.sqlite3";
        if (c.existing) {
            RulesStore::open(db);
        }
        (mounted.*c.spoil)();
        std::vector<std::string> expected = c.chain;
        for (auto& message : expected) {
            if (const auto at = message.find("{db}"); at != std::string::npos) {
                message.replace(at, 4, db.string());
            }
        }
        EXPECT_EQ(open_failure(db), expected);
    }
}

}  // namespace
}  // namespace tarnwick::rules
