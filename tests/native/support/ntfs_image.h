#pragma once
// A real NTFS volume for the file-table reader's tests, made by the system's own tools: a
// sparse image file formatted by mkntfs and filled through an ntfs-3g mount. Linux, as root,
// with FUSE; unavailable() says what is missing so that a test can skip with the reason.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qd::test {

class NtfsImage {
public:
    // Why real images cannot be made here, if they cannot.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "NTFS images are mounted through FUSE as root; not root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available (/dev/fuse)";
        for (const char* tool : {"/usr/sbin/mkntfs", "/usr/bin/ntfs-3g", "/usr/bin/setfattr"})
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (Debian's ntfs-3g, attr)";
        return std::nullopt;
    }

    // A formatted volume of `bytes` (a sparse file), `cluster` bytes a cluster.
    explicit NtfsImage(std::uint64_t bytes, unsigned cluster = 4096) {
        char tmpl[] = "/tmp/qd-ntfs-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        image_ = dir_ + "/volume.img";
        mount_ = dir_ + "/mnt";
        std::filesystem::create_directory(mount_);
        { std::ofstream(image_).flush(); }
        std::filesystem::resize_file(image_, bytes);
        run({"/usr/sbin/mkntfs", "-F", "-Q", "-q", "-c", std::to_string(cluster), image_});
    }
    ~NtfsImage() {
        try {
            unmount();
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NtfsImage(const NtfsImage&) = delete;
    NtfsImage& operator=(const NtfsImage&) = delete;

    const std::string& image() const { return image_; }
    const std::string& mount_point() const { return mount_; }
    std::string at(const std::string& rel) const { return mount_ + "/" + rel; }

    // Mounts the image read-write; false when the driver would not (then the test skips).
    bool mount() {
        struct stat before{};
        ::stat(mount_.c_str(), &before);
        driver_ = ::fork();
        if (driver_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // In the foreground, so that unmounting can wait for it to write everything back.
            ::execl("/usr/bin/ntfs-3g", "ntfs-3g", "-o", "no_detach", image_.c_str(), mount_.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            struct stat now{};
            if (::stat(mount_.c_str(), &now) == 0 && now.st_dev != before.st_dev) return true;
            int status = 0;
            if (::waitpid(driver_, &status, WNOHANG) == driver_) {
                driver_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Unmounts and waits until the driver has written the volume back and ended.
    void unmount() {
        if (driver_ <= 0) return;
        ::sync();
        run({"/usr/bin/umount", mount_});
        int status = 0;
        ::waitpid(driver_, &status, 0);
        driver_ = -1;
    }

    // Runs a program with its arguments (no shell); throws when it fails.
    static void run(const std::vector<std::string>& argv) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Quiet: mkntfs warns about every image that it is not a disk.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string line;
            for (const std::string& a : argv) line += a + " ";
            throw std::runtime_error("failed: " + line);
        }
    }

    // The whole image in memory.
    std::vector<std::byte> bytes() const {
        std::ifstream in(image_, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::byte> out(raw.size());
        std::memcpy(out.data(), raw.data(), raw.size());
        return out;
    }

private:
    std::string dir_, image_, mount_;
    pid_t driver_ = -1;
};

}  // namespace qd::test
