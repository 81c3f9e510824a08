#include "config/file_io.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::config {
namespace {

// Closes now, so that a late write error shows.
void close_checked(UniqueFd& file) {
    if (::close(file.release()) != 0) {
        throw os_error(errno);
    }
}

// A path with a NUL byte would be cut short by the system calls.
const char* system_path(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        throw os_error(EINVAL);
    }
    return path.c_str();
}

// The file that a save replaces: the target of a symbolic link, else the path itself.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(system_path(path), &st) == 0 && S_ISLNK(st.st_mode)) {
        return canonical_path(path);
    }
    return path;
}

// Removes the new file unless the rename took it.
class PendingFile {
public:
    explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    void release() noexcept { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Truncates the file and writes it whole: for a file that cannot be replaced by a rename, such as a
// single-file bind mount. Owner and mode stay, being the same file's.
void write_in_place(const std::filesystem::path& path, std::string_view contents) {
    UniqueFd file(::open(system_path(path), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file) {
        throw os_error(errno);
    }
    fd_io::write_all(file.get(), contents);
    if (::fsync(file.get()) != 0) {
        throw os_error(errno);
    }
    close_checked(file);
}

// The new file takes the old one's owner, group and permission bits. The owner first: changing it
// clears the set-user-ID and set-group-ID bits.
void take_attributes(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        throw os_error(errno);
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        throw os_error(errno);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
        throw os_error(errno);
    }
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : ".";
}

// Every new file of a save of `name` is named this and a run of hex digits.
std::string temporary_prefix(std::string_view name) { return fmt::format(".{}.tmp-", name); }

bool is_temporary_name_of(std::string_view candidate, std::string_view prefix) {
    if (candidate.size() <= prefix.size() || !candidate.starts_with(prefix)) {
        return false;
    }
    candidate.remove_prefix(prefix.size());
    return candidate.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A killed save leaves a whole copy of the configuration behind. Losing one costs nothing but disk,
// so a failure here is only reported.
void remove_stale_temporary_files_in(const std::filesystem::path& directory, std::string_view name) {
    const std::string prefix = temporary_prefix(name);
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path& found = entries->path();
        if (!is_temporary_name_of(found.filename().native(), prefix)) {
            continue;
        }
        // Only plain files: a directory or link of that name is no save's.
        struct stat st {};
        if (::lstat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlink(found.c_str()) != 0 && errno != ENOENT) {
            const int unlink_error = errno;
            TW_WARN(log::target::core, "cannot remove stale temporary file {}: {}", found.string(),
                    os_error(unlink_error).inline_text());
        }
    }
    // A missing directory fails the save itself, with its own error.
    if (error && error.value() != ENOENT && error.value() != ENOTDIR) {
        TW_WARN(log::target::core, "cannot look for stale temporary files in {}: {}", directory.string(),
                os_error(error.value()).inline_text());
    }
}

}  // namespace

std::filesystem::path canonical_path(const std::filesystem::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(system_path(path), nullptr), &std::free);
    if (!resolved) {
        throw os_error(errno);
    }
    return std::filesystem::path(resolved.get());
}

std::string read_text_file(const std::filesystem::path& path) {
    const UniqueFd file(::open(system_path(path), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw os_error(errno);
    }
    std::string text = fd_io::read_all(file.get());
    if (!text::is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8");
    }
    return text;
}

void remove_stale_temporary_files(const std::filesystem::path& path) {
    const std::filesystem::path target = replaced_file(path);
    remove_stale_temporary_files_in(directory_of(target), target.filename().string());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path target = replaced_file(path);
    struct stat old {};
    bool replacing = false;
    if (::stat(system_path(target), &old) == 0) {
        replacing = true;
    } else if (errno != ENOENT) {
        throw os_error(errno);
    }

    const std::filesystem::path directory = directory_of(target);
    const std::string name = target.filename().string();
    // Before this save's own file exists, so only files of killed saves go.
    remove_stale_temporary_files_in(directory, name);
    std::random_device random;
    std::optional<PendingFile> pending;
    UniqueFd file;
    for (int attempt = 0; !file; ++attempt) {
        auto candidate = directory / fmt::format("{}{:08x}", temporary_prefix(name), random());
        // A new configuration gets the mode a plain create would give it; a replacement starts
        // private and takes the old file's bits below.
        file.reset(::open(system_path(candidate), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666));
        if (file) {
            pending.emplace(std::move(candidate));
        } else if (errno != EEXIST || attempt >= 100) {
            throw os_error(errno);
        }
    }

    fd_io::write_all(file.get(), contents);
    if (replacing) {
        take_attributes(file.get(), old);
    }
    if (::fsync(file.get()) != 0) {
        throw os_error(errno);
    }
    close_checked(file);
    if (::rename(pending->path().c_str(), system_path(target)) != 0) {
        const int error = errno;
        if (error != EBUSY && error != EXDEV) {
            throw os_error(error);
        }
        // A mount point (a configuration handed to a container as one file) cannot be renamed over.
        pending.reset();
        write_in_place(target, contents);
        return;
    }
    pending->release();

    // Makes the rename itself durable. The new text is already in place, so a failure here is not
    // the save's failure.
    const UniqueFd dir(::open(system_path(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
}

}  // namespace tarnwick::config
