#include "config/file_io.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarnwick::config {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Closes now, so that a late write error shows; returns errno or 0.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// A path with a NUL byte would be cut short by the system calls.
const char* system_path(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        throw os_error(EINVAL);
    }
    return path.c_str();
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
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
    FileDescriptor file(::open(system_path(path), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.get() < 0) {
        throw os_error(errno);
    }
    write_all(file.get(), contents);
    if (::fsync(file.get()) != 0) {
        throw os_error(errno);
    }
    if (const int error = file.close(); error != 0) {
        throw os_error(error);
    }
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

}  // namespace

std::filesystem::path canonical_path(const std::filesystem::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(system_path(path), nullptr), &std::free);
    if (!resolved) {
        throw os_error(errno);
    }
    return std::filesystem::path(resolved.get());
}

std::string read_text_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(system_path(path), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw os_error(errno);
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!text::is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8");
    }
    return text;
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

    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::random_device random;
    std::unique_ptr<PendingFile> pending;
    std::unique_ptr<FileDescriptor> file;
    for (int attempt = 0; !file; ++attempt) {
        auto candidate = directory / fmt::format(".{}.tmp-{:08x}", target.filename().string(), random());
        // A new configuration gets the mode a plain create would give it; a replacement starts
        // private and takes the old file's bits below.
        const int fd = ::open(system_path(candidate), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd >= 0) {
            pending = std::make_unique<PendingFile>(std::move(candidate));
            file = std::make_unique<FileDescriptor>(fd);
        } else if (errno != EEXIST || attempt >= 100) {
            throw os_error(errno);
        }
    }

    write_all(file->get(), contents);
    if (replacing) {
        take_attributes(file->get(), old);
    }
    if (::fsync(file->get()) != 0) {
        throw os_error(errno);
    }
    if (const int error = file->close(); error != 0) {
        throw os_error(error);
    }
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
    const int dir_fd = ::open(system_path(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace tarnwick::config
