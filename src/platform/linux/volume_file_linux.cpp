// Volume images and block devices read with pread: no file position is shared, so the reader's
// threads read side by side through one descriptor.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/volume_file.h"

namespace qd::platform {

namespace {

class LinuxVolumeFile final : public VolumeFile {
public:
    LinuxVolumeFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~LinuxVolumeFile() override { ::close(fd_); }

    std::expected<std::size_t, SysError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(SysError{errno});
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    std::uint64_t size() const override { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace

std::expected<std::unique_ptr<VolumeFile>, SysError> open_volume_file(std::string_view path) {
    const std::string p(path);
    // Non-blocking open: a named pipe must not hang the scan before its kind is known.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(SysError{errno});
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(SysError{e});
    }
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else {
        ::close(fd);
        return std::unexpected(SysError{S_ISDIR(st.st_mode) ? EISDIR : ENODEV});
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<LinuxVolumeFile>(fd, size);
}

// A mounted volume is walked: its device is read only when named itself.
std::optional<std::string> volume_device_of(std::string_view) { return std::nullopt; }

bool file_table_needs_elevation(std::string_view) { return false; }

std::optional<std::string> volume_root_of(std::string_view) { return std::nullopt; }

}  // namespace qd::platform
