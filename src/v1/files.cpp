#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qorv::v1 {

namespace {

// Owns a file descriptor; close() reports whether closing succeeded.
struct FileHandle {
    int fd = -1;

    explicit FileHandle(int descriptor) : fd(descriptor) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }

    bool close() {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }
};

// Writes every byte, resuming after partial writes and interruptions.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Reads until `size` bytes arrived or the file ends; returns the count read, or -1.
ssize_t read_all(int fd, char* data, size_t size) {
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, data + total, size - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace

void c_save_file(const std::string& path, std::string_view data) {
    // A path with a NUL byte would name a different, shorter path.
    const bool usable = path.find('\0') == std::string::npos;
    FileHandle file(usable ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
    if (file.fd < 0) throw std::runtime_error("Could not open file for writing.");
    const bool written = write_all(file.fd, data.data(), data.size());
    const bool closed = file.close();
    if (!written || !closed) throw std::runtime_error("File write error.");
}

std::string c_load_file(const std::string& path) {
    const bool usable = path.find('\0') == std::string::npos;
    // Non-blocking, so that a FIFO without a writer is refused at once rather than
    // waited on; reads from a regular file never block either way.
    FileHandle file(usable ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Could not open file for reading.");
    }
    std::string content(static_cast<size_t>(info.st_size), '\0');
    const ssize_t got = read_all(file.fd, content.data(), content.size());
    if (got < 0 || static_cast<size_t>(got) != content.size()) throw std::runtime_error("File read error.");
    return content;
}

}  // namespace qorv::v1
