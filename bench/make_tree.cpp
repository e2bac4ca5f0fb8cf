// Builds the scan benchmark's fixture trees: the same tree every time for the same parameters.
// Files are sparse (created, then given their length with ftruncate, never written), so a
// million of them cost inodes but almost no blocks.
//
//   qd_bench_tree --shape realistic|small|flat|folders|10m --out DIR [--files N] [--folders N] [--seed S]
//                 [--links on|off]
//
// realistic: a million files in 100,000 folders; small: the realistic shape at a tenth of it
// (for Wine, whose file layer is too slow for a million files); flat: 250,000 files in one
// folder; folders: 200,000 empty folders in the realistic shape (what a folder costs beside a
// file); 10m: the realistic shape at ten times the files and five times the folders, to show
// that nothing in the scan grows worse than linearly. On ext4 the 10m tree takes 10.6 million
// inodes and some 2.5 GB of folder blocks (its files, being sparse, take none), and took 27
// minutes to make on a busy two-core machine: it is made once and reused.
//
// The tree goes to DIR/<shape>; DIR/<shape>.manifest records the parameters and the generator's
// own count of files, folders (below the top folder) and bytes (links excluded). When the
// manifest already matches the parameters the tree is left alone; otherwise any old tree is
// removed and built afresh, and the manifest is written last, so an interrupted run is redone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bumped whenever the shape of a generated tree changes, so old trees are rebuilt.
constexpr int kGeneratorVersion = 2;
constexpr int kMaxDepth = 12;

// splitmix64: tiny, and its output is fixed by its definition rather than by a library's
// distribution code, so the tree does not change with the standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double unit() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    double normal() {
        // Box-Muller; one value per call keeps the sequence simple to reason about.
        return std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit());
    }

private:
    std::uint64_t s_;
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    Rng r(a ^ (b * 0xD6E8FEB86659FD93ull));
    return r.next();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "qd_bench_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

struct Params {
    std::string shape;
    std::string out;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t seed = 20240601;
    bool links = true;
};

std::string params_line(const Params& p) {
    std::ostringstream s;
    s << "qd_bench_tree v" << kGeneratorVersion << " shape=" << p.shape << " files=" << p.files
      << " folders=" << p.folders << " seed=" << p.seed;
    if (!p.links) s << " links=off";
    return s.str();
}

struct FolderPlan {
    std::uint32_t parent;
    std::uint8_t depth;
    std::uint32_t files = 0;
    std::uint32_t links = 0;
    std::string path;  // relative to the tree's top folder; empty for the top folder itself
};

struct HugeFile {
    std::uint32_t folder;
    std::uint64_t size;
};

struct Plan {
    std::vector<FolderPlan> folders;
    std::vector<HugeFile> huge;
};

const char* const kExts[] = {".txt", ".jpg", ".so",  ".h",    ".cpp", ".log", ".json",
                             ".png", ".o",   ".dat", ".html", ".js",  ".py",  ""};

// A lowercase stem of 2 to 15 letters: names in real trees vary in length, which matters to
// the scanner's name storage.
void append_stem(std::string& out, Rng& r) {
    const int len = 2 + static_cast<int>(r.below(14));
    for (int i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + r.below(26)));
}

void append_index(std::string& out, std::uint64_t i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i, 36);
    out.append(buf, res.ptr);
}

// Log-normal with a median of 6 KiB: most files small, a long tail of big ones. About one file
// in thirty is empty, as in real trees.
std::uint64_t file_size(Rng& r) {
    if (r.below(30) == 0) return 0;
    const double v = std::exp(std::log(6144.0) + 2.2 * r.normal());
    return static_cast<std::uint64_t>(std::min(v, 8.0 * (1ull << 30)));
}

Plan plan_realistic(const Params& p) {
    Plan plan;
    Rng r(p.seed);
    auto& f = plan.folders;
    f.reserve(p.folders + 1);
    f.push_back({0, 0, 0, 0, {}});
    // Skewed fan-out: a new folder mostly hangs below an early (shallow) folder, chosen with a
    // strong bias toward the first ones, so a few folders get thousands of subfolders and most
    // get none; now and then it continues the chain just made, which gives deep paths.
    for (std::uint64_t i = 1; i <= p.folders; ++i) {
        std::uint32_t parent;
        if (r.below(100) < 35) {
            parent = static_cast<std::uint32_t>(i - 1);
        } else {
            const double u = r.unit();
            parent = static_cast<std::uint32_t>(static_cast<double>(i) * u * u * u);
        }
        while (f[parent].depth >= kMaxDepth) parent = f[parent].parent;
        FolderPlan fp{parent, static_cast<std::uint8_t>(f[parent].depth + 1), 0, 0, {}};
        fp.path = f[parent].path;
        if (!fp.path.empty()) fp.path.push_back('/');
        append_stem(fp.path, r);
        fp.path.push_back('-');
        append_index(fp.path, i);
        f.push_back(std::move(fp));
    }
    // Files per folder follow a Pareto law: most folders hold a handful, a few hold tens of
    // thousands. Weights are scaled to the exact total, remainders handed out one by one.
    std::vector<double> w(f.size());
    double total = 0;
    for (auto& x : w) total += (x = std::min(std::pow(r.unit(), -1.0 / 1.2), 1e4));
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i].files = static_cast<std::uint32_t>(std::floor(static_cast<double>(p.files) * w[i] / total));
        given += f[i].files;
    }
    while (given < p.files) {
        f[r.below(f.size())].files += 1;
        ++given;
    }
    // About one entry in a hundred is a link: to a sibling, to the parent (a loop if followed),
    // to the file system's root, or to nothing.
    if (p.links)
        for (std::uint64_t i = 0; i < p.files / 100; ++i) f[r.below(f.size())].links += 1;
    // A few huge files, as disk images and virtual machine disks are.
    for (std::uint64_t gib : {16, 24, 40, 64})
        plan.huge.push_back({static_cast<std::uint32_t>(r.below(f.size())), gib << 30});
    return plan;
}

Plan plan_flat(const Params& p) {
    Plan plan;
    plan.folders.push_back({0, 0, static_cast<std::uint32_t>(p.files), 0, {}});
    return plan;
}

struct Totals {
    std::uint64_t files = 0, bytes = 0, links = 0;
};

void make_file(int dir, const std::string& name, std::uint64_t size) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + name);
    if (size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("set length of " + name);
    ::close(fd);
}

// Fills one folder. Everything in it comes from a generator seeded by the folder's number, so
// the result does not depend on which thread builds which folder.
Totals fill_folder(const std::string& top, const Plan& plan, std::uint32_t index,
                   std::uint64_t seed) {
    const FolderPlan& fp = plan.folders[index];
    Totals t;
    const std::string path = fp.path.empty() ? top : top + "/" + fp.path;
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("open " + path);
    Rng r(mix(seed, index));
    std::string name;
    for (std::uint32_t i = 0; i < fp.files; ++i) {
        name.clear();
        append_stem(name, r);
        name.push_back('_');
        append_index(name, i);
        name.append(kExts[r.below(std::size(kExts))]);
        const std::uint64_t size = file_size(r);
        make_file(dir, name, size);
        t.files += 1;
        t.bytes += size;
    }
    for (std::uint32_t i = 0; i < fp.links; ++i) {
        name = "link~";
        append_index(name, i);
        const char* target;
        switch (r.below(4)) {
            case 0: target = ".."; break;
            case 1: target = "/"; break;
            case 2: target = "no-such-entry"; break;
            default: target = "."; break;
        }
        if (::symlinkat(target, dir, name.c_str()) != 0) die("link " + name);
        t.links += 1;
    }
    for (std::size_t h = 0; h < plan.huge.size(); ++h) {
        if (plan.huge[h].folder != index) continue;
        name = "disk-image_";
        append_index(name, h);
        name.append(".img");
        make_file(dir, name, plan.huge[h].size);
        t.files += 1;
        t.bytes += plan.huge[h].size;
    }
    ::close(dir);
    return t;
}

std::string read_manifest_params(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("params=")) return line.substr(7);
    return {};
}

int usage() {
    std::fprintf(stderr,
                 "Usage: qd_bench_tree --shape realistic|small|flat|folders|10m --out DIR "
                 "[--files N] [--folders N] [--seed S] [--links on|off]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Params p;
    bool files_set = false, folders_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--shape") {
            p.shape = v;
        } else if (a == "--out") {
            p.out = v;
        } else if (a == "--files") {
            p.files = std::stoull(v);
            files_set = true;
        } else if (a == "--folders") {
            p.folders = std::stoull(v);
            folders_set = true;
        } else if (a == "--seed") {
            p.seed = std::stoull(v);
        } else if (a == "--links") {
            // "off" for volumes whose driver stores links as files (ntfs-3g without reparse
            // points): the walk and the file table would count them differently.
            if (v != "on" && v != "off") return usage();
            p.links = v == "on";
        } else {
            return usage();
        }
    }
    if (p.out.empty()) return usage();
    if (p.shape == "realistic") {
        if (!files_set) p.files = 1'000'000;
        if (!folders_set) p.folders = 100'000;
    } else if (p.shape == "small") {
        if (!files_set) p.files = 100'000;
        if (!folders_set) p.folders = 10'000;
    } else if (p.shape == "10m") {
        if (!files_set) p.files = 10'000'000;
        if (!folders_set) p.folders = 500'000;
    } else if (p.shape == "flat") {
        if (!files_set) p.files = 250'000;
        p.folders = 0;
    } else if (p.shape == "folders") {
        p.files = 0;
        if (!folders_set) p.folders = 200'000;
        p.links = false;
    } else {
        return usage();
    }

    const std::string top = p.out + "/" + p.shape;
    const std::string manifest = top + ".manifest";
    const std::string params = params_line(p);
    if (read_manifest_params(manifest) == params && std::filesystem::is_directory(top)) {
        std::printf("%s: up to date\n", top.c_str());
        return 0;
    }

    std::filesystem::create_directories(p.out);
    std::filesystem::remove(manifest);
    if (std::filesystem::exists(std::filesystem::symlink_status(top))) {
        std::printf("%s: removing the old tree\n", top.c_str());
        std::filesystem::remove_all(top);
    }
    std::printf("%s: generating (%s)\n", top.c_str(), params.c_str());
    std::fflush(stdout);

    Plan plan = p.shape == "flat" ? plan_flat(p) : plan_realistic(p);
    if (p.shape == "folders") plan.huge.clear();  // folders only
    if (::mkdir(top.c_str(), 0755) != 0) die("create " + top);
    // Parents always come before their children in the plan.
    for (std::size_t i = 1; i < plan.folders.size(); ++i) {
        const std::string path = top + "/" + plan.folders[i].path;
        if (::mkdir(path.c_str(), 0755) != 0) die("create " + path);
    }

    // Creating files is bound by the file system's per-call cost; spread folders over threads.
    const unsigned nthreads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Totals> per(nthreads);
    std::atomic<std::uint32_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < nthreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i; (i = next.fetch_add(1)) < plan.folders.size();) {
                const Totals x = fill_folder(top, plan, i, p.seed);
                per[t].files += x.files;
                per[t].bytes += x.bytes;
                per[t].links += x.links;
            }
        });
    }
    for (auto& th : threads) th.join();
    Totals sum;
    for (const Totals& x : per) {
        sum.files += x.files;
        sum.bytes += x.bytes;
        sum.links += x.links;
    }

    std::uint32_t max_fanout = 0, max_files = 0, max_depth = 0;
    std::vector<std::uint32_t> fanout(plan.folders.size());
    for (std::size_t i = 1; i < plan.folders.size(); ++i) ++fanout[plan.folders[i].parent];
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        max_fanout = std::max(max_fanout, fanout[i]);
        max_files = std::max(max_files, plan.folders[i].files);
        max_depth = std::max<std::uint32_t>(max_depth, plan.folders[i].depth);
    }

    const std::string tmp = manifest + ".tmp";
    {
        std::ofstream out(tmp);
        out << "params=" << params << "\n"
            << "files=" << sum.files << "\n"
            << "dirs=" << plan.folders.size() - 1 << "\n"
            << "bytes=" << sum.bytes << "\n"
            << "symlinks=" << sum.links << "\n"
            << "max_subfolders=" << max_fanout << "\n"
            << "max_files_in_folder=" << max_files << "\n"
            << "max_depth=" << max_depth << "\n";
        if (!out) die("write " + tmp);
    }
    std::filesystem::rename(tmp, manifest);
    std::printf("%s: %llu files, %zu folders, %llu bytes, %llu links\n", top.c_str(),
                static_cast<unsigned long long>(sum.files), plan.folders.size() - 1,
                static_cast<unsigned long long>(sum.bytes),
                static_cast<unsigned long long>(sum.links));
    return 0;
}
