// The scan benchmark's reference: the least a parallel walk of a folder tree can do. Worker
// threads take folders from one shared stack, open each relative to its parent's descriptor,
// read its names with getdents64 and ask fstatat(AT_SYMLINK_NOFOLLOW) about every entry that
// is not a folder or a link. No tree, no names kept: it prints only the totals, which must
// equal the generator's, so it cannot skip work. A folder's entries past the first
// kInlineQueries are queried in batches of --batch names, each handed to the other threads as
// soon as its names are read, so one huge folder is queried on every thread.
//
//   qd_bench_ref FOLDER [--threads N] [--batch N] [--uring]
//
// --threads sets the number of walking threads (default 2); --batch 0 queries every entry on
// the thread that lists its folder (default 2048). --uring sends each folder's
// queries through an io_uring ring per thread (IORING_OP_STATX, all of a folder's queries in
// flight at once) instead of calling fstatat; it is there to measure that way of keeping many
// requests in flight against more threads.

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kListBuffer = 128 * 1024;
constexpr unsigned kRingDepth = 256;
constexpr std::size_t kInlineQueries = 1024;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Work {
    std::shared_ptr<Fd> parent;  // null for the top folder
    std::string name;
    // Instead of a folder to list: names of entries of `parent` to query.
    std::shared_ptr<std::vector<std::string>> batch;
};

struct Totals {
    std::uint64_t files = 0, dirs = 0, bytes = 0;
};

class Walk {
public:
    Walk(std::string top, bool uring, std::size_t batch) : uring_(uring), batch_(batch) {
        stack_.push_back({nullptr, std::move(top), nullptr});
    }

    Totals run(int threads) {
        std::vector<std::thread> pool;
        std::vector<Totals> per(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) pool.emplace_back([this, &per, t] { per[static_cast<std::size_t>(t)] = worker(); });
        for (auto& th : pool) th.join();
        Totals sum;
        for (const Totals& x : per) {
            sum.files += x.files;
            sum.dirs += x.dirs;
            sum.bytes += x.bytes;
        }
        sum.dirs -= 1;  // the top folder is not counted, as in the generator's manifest
        return sum;
    }

private:
    Totals worker() {
        Totals t;
        std::vector<char> buf(kListBuffer);
        io_uring ring{};
        if (uring_ && io_uring_queue_init(kRingDepth, &ring, 0) != 0) {
            std::fprintf(stderr, "qd_bench_ref: io_uring is not available\n");
            std::exit(1);
        }
        std::vector<std::string> subs;
        std::vector<std::string> names;
        std::vector<std::string> stray;
        std::vector<struct statx> results;
        for (;;) {
            Work w;
            {
                std::unique_lock lock(lock_);
                ready_.wait(lock, [this] { return !stack_.empty() || busy_ == 0; });
                if (stack_.empty()) break;
                w = std::move(stack_.back());
                stack_.pop_back();
                ++busy_;
            }
            if (w.batch) {
                // Batches query files only: a folder made there since the listing is not walked.
                stray.clear();
                for (const std::string& name : *w.batch) query(w.parent->fd, name.c_str(), stray, t);
                w.parent.reset();
                done_one();
                continue;
            }
            const int fd = w.parent ? ::openat(w.parent->fd, w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : ::open(w.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            w.parent.reset();
            t.dirs += 1;
            if (fd >= 0) {
                auto self = std::make_shared<Fd>(fd);
                subs.clear();
                names.clear();
                std::size_t queried = 0;
                std::shared_ptr<std::vector<std::string>> batch;
                for (long n; (n = ::getdents64(fd, buf.data(), buf.size())) > 0;) {
                    for (long pos = 0; pos < n;) {
                        auto* d = reinterpret_cast<dirent64*>(buf.data() + pos);
                        pos += d->d_reclen;
                        const char* name = d->d_name;
                        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                        if (d->d_type == DT_DIR) {
                            subs.emplace_back(name);
                        } else if (d->d_type == DT_LNK) {
                            continue;
                        } else if (uring_) {
                            names.emplace_back(name);
                        } else if (batch_ && ++queried > kInlineQueries) {
                            if (!batch) {
                                batch = std::make_shared<std::vector<std::string>>();
                                batch->reserve(batch_);
                            }
                            batch->emplace_back(name);
                            if (batch->size() == batch_) hand_out(self, std::move(batch));
                        } else {
                            query(fd, name, subs, t);
                        }
                    }
                }
                if (batch) hand_out(self, std::move(batch));
                if (uring_) query_ring(ring, fd, names, results, subs, t);
                if (!subs.empty()) {
                    std::lock_guard lock(lock_);
                    for (std::string& s : subs) stack_.push_back({self, std::move(s)});
                }
                self.reset();
            }
            done_one();
        }
        if (uring_) io_uring_queue_exit(&ring);
        return t;
    }

    void done_one() {
        {
            std::lock_guard lock(lock_);
            --busy_;
            if (stack_.empty() && busy_ == 0) {
                ready_.notify_all();
                return;
            }
        }
        ready_.notify_all();
    }

    // Gives a batch of names to query to whichever thread is free.
    void hand_out(const std::shared_ptr<Fd>& dir, std::shared_ptr<std::vector<std::string>> batch) {
        {
            std::lock_guard lock(lock_);
            stack_.push_back({dir, {}, std::move(batch)});
        }
        ready_.notify_one();
    }

    static void query(int fd, const char* name, std::vector<std::string>& subs, Totals& t) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            subs.emplace_back(name);
        } else if (!S_ISLNK(st.st_mode)) {
            t.files += 1;
            t.bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }

    // All of one folder's queries, kRingDepth in flight at a time.
    static void query_ring(io_uring& ring, int fd, const std::vector<std::string>& names,
                           std::vector<struct statx>& results, std::vector<std::string>& subs, Totals& t) {
        results.resize(names.size());
        std::size_t next = 0, done = 0, in_flight = 0;
        while (done < names.size()) {
            while (next < names.size() && in_flight < kRingDepth) {
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                if (!sqe) break;
                io_uring_prep_statx(sqe, fd, names[next].c_str(), AT_SYMLINK_NOFOLLOW,
                                    STATX_TYPE | STATX_SIZE, &results[next]);
                io_uring_sqe_set_data64(sqe, next);
                ++next;
                ++in_flight;
            }
            io_uring_submit_and_wait(&ring, 1);
            io_uring_cqe* cqe;
            unsigned head, seen = 0;
            io_uring_for_each_cqe(&ring, head, cqe) {
                const std::size_t i = io_uring_cqe_get_data64(cqe);
                ++seen;
                if (cqe->res != 0) continue;
                const struct statx& sx = results[i];
                if (S_ISDIR(sx.stx_mode)) {
                    subs.push_back(names[i]);
                } else if (!S_ISLNK(sx.stx_mode)) {
                    t.files += 1;
                    t.bytes += sx.stx_size;
                }
            }
            io_uring_cq_advance(&ring, seen);
            done += seen;
            in_flight -= seen;
        }
    }

    bool uring_;
    std::size_t batch_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Work> stack_;
    int busy_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: qd_bench_ref FOLDER [--threads N] [--batch N] [--uring]\n");
        return 2;
    }
    int threads = 2;
    long batch = 2048;
    bool uring = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
            batch = std::max(0, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--uring") == 0) {
            uring = true;
        } else {
            std::fprintf(stderr, "qd_bench_ref: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const Totals t = Walk(argv[1], uring, static_cast<std::size_t>(batch)).run(threads);
    std::printf("files=%llu dirs=%llu bytes=%llu\n", static_cast<unsigned long long>(t.files),
                static_cast<unsigned long long>(t.dirs), static_cast<unsigned long long>(t.bytes));
    return 0;
}
