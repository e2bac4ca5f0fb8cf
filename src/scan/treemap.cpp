#include "scan/treemap.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "scan/queries.h"

namespace qd::scan {

namespace {

struct GroupOf {
    std::string_view ext;
    TypeGroup group;
};

// The one table of extensions by colour family; an extension not listed is Other. "ts" is
// source code here: on the disks this program is pointed at, TypeScript outnumbers MPEG
// transport streams (m2ts and mts stay video).
constexpr auto kGroupTable = [] {
    using G = TypeGroup;
    std::array table{
        // video
        GroupOf{"3gp", G::Video}, GroupOf{"asf", G::Video}, GroupOf{"avi", G::Video}, GroupOf{"divx", G::Video},
        GroupOf{"flv", G::Video}, GroupOf{"m2ts", G::Video}, GroupOf{"m4v", G::Video}, GroupOf{"mkv", G::Video},
        GroupOf{"mov", G::Video}, GroupOf{"mp4", G::Video}, GroupOf{"mpeg", G::Video}, GroupOf{"mpg", G::Video},
        GroupOf{"mts", G::Video}, GroupOf{"ogv", G::Video}, GroupOf{"rm", G::Video}, GroupOf{"rmvb", G::Video},
        GroupOf{"vob", G::Video}, GroupOf{"webm", G::Video}, GroupOf{"wmv", G::Video},
        // audio
        GroupOf{"aac", G::Audio}, GroupOf{"aif", G::Audio}, GroupOf{"aiff", G::Audio}, GroupOf{"alac", G::Audio},
        GroupOf{"ape", G::Audio}, GroupOf{"flac", G::Audio}, GroupOf{"m4a", G::Audio}, GroupOf{"mid", G::Audio},
        GroupOf{"midi", G::Audio}, GroupOf{"mka", G::Audio}, GroupOf{"mp3", G::Audio}, GroupOf{"oga", G::Audio},
        GroupOf{"ogg", G::Audio}, GroupOf{"opus", G::Audio}, GroupOf{"wav", G::Audio}, GroupOf{"wma", G::Audio},
        // images
        GroupOf{"arw", G::Images}, GroupOf{"avif", G::Images}, GroupOf{"bmp", G::Images}, GroupOf{"cr2", G::Images},
        GroupOf{"cr3", G::Images}, GroupOf{"dng", G::Images}, GroupOf{"exr", G::Images}, GroupOf{"gif", G::Images},
        GroupOf{"heic", G::Images}, GroupOf{"heif", G::Images}, GroupOf{"ico", G::Images}, GroupOf{"jpeg", G::Images},
        GroupOf{"jpg", G::Images}, GroupOf{"jxl", G::Images}, GroupOf{"nef", G::Images}, GroupOf{"orf", G::Images},
        GroupOf{"png", G::Images}, GroupOf{"psd", G::Images}, GroupOf{"raw", G::Images}, GroupOf{"rw2", G::Images},
        GroupOf{"svg", G::Images}, GroupOf{"tif", G::Images}, GroupOf{"tiff", G::Images}, GroupOf{"webp", G::Images},
        GroupOf{"xcf", G::Images},
        // archives
        GroupOf{"7z", G::Archives}, GroupOf{"apk", G::Archives}, GroupOf{"bz2", G::Archives},
        GroupOf{"cab", G::Archives}, GroupOf{"deb", G::Archives}, GroupOf{"gz", G::Archives},
        GroupOf{"jar", G::Archives}, GroupOf{"lz", G::Archives}, GroupOf{"lz4", G::Archives},
        GroupOf{"lzma", G::Archives}, GroupOf{"rar", G::Archives}, GroupOf{"rpm", G::Archives},
        GroupOf{"tar", G::Archives}, GroupOf{"tbz2", G::Archives}, GroupOf{"tgz", G::Archives},
        GroupOf{"txz", G::Archives}, GroupOf{"xz", G::Archives}, GroupOf{"z", G::Archives},
        GroupOf{"zip", G::Archives}, GroupOf{"zst", G::Archives},
        // documents
        GroupOf{"csv", G::Documents}, GroupOf{"doc", G::Documents}, GroupOf{"docx", G::Documents},
        GroupOf{"epub", G::Documents}, GroupOf{"log", G::Documents}, GroupOf{"md", G::Documents},
        GroupOf{"mobi", G::Documents}, GroupOf{"odp", G::Documents}, GroupOf{"ods", G::Documents},
        GroupOf{"odt", G::Documents}, GroupOf{"pdf", G::Documents}, GroupOf{"ppt", G::Documents},
        GroupOf{"pptx", G::Documents}, GroupOf{"rtf", G::Documents}, GroupOf{"tex", G::Documents},
        GroupOf{"tsv", G::Documents}, GroupOf{"txt", G::Documents}, GroupOf{"xls", G::Documents},
        GroupOf{"xlsx", G::Documents},
        // code
        GroupOf{"bash", G::Code}, GroupOf{"bat", G::Code}, GroupOf{"c", G::Code}, GroupOf{"cc", G::Code},
        GroupOf{"cfg", G::Code}, GroupOf{"cjs", G::Code}, GroupOf{"clj", G::Code}, GroupOf{"cmake", G::Code},
        GroupOf{"cmd", G::Code}, GroupOf{"cpp", G::Code}, GroupOf{"cs", G::Code}, GroupOf{"css", G::Code},
        GroupOf{"cxx", G::Code}, GroupOf{"dart", G::Code}, GroupOf{"erl", G::Code}, GroupOf{"ex", G::Code},
        GroupOf{"exs", G::Code}, GroupOf{"go", G::Code}, GroupOf{"gradle", G::Code}, GroupOf{"h", G::Code},
        GroupOf{"hh", G::Code}, GroupOf{"hpp", G::Code}, GroupOf{"hs", G::Code}, GroupOf{"htm", G::Code},
        GroupOf{"html", G::Code}, GroupOf{"hxx", G::Code}, GroupOf{"ini", G::Code}, GroupOf{"ipynb", G::Code},
        GroupOf{"java", G::Code}, GroupOf{"js", G::Code}, GroupOf{"json", G::Code}, GroupOf{"jsx", G::Code},
        GroupOf{"kt", G::Code}, GroupOf{"less", G::Code}, GroupOf{"lua", G::Code}, GroupOf{"m", G::Code},
        GroupOf{"mjs", G::Code}, GroupOf{"mk", G::Code}, GroupOf{"mm", G::Code}, GroupOf{"php", G::Code},
        GroupOf{"pl", G::Code}, GroupOf{"ps1", G::Code}, GroupOf{"py", G::Code}, GroupOf{"r", G::Code},
        GroupOf{"rb", G::Code}, GroupOf{"rs", G::Code}, GroupOf{"scala", G::Code}, GroupOf{"scss", G::Code},
        GroupOf{"sh", G::Code}, GroupOf{"sql", G::Code}, GroupOf{"swift", G::Code}, GroupOf{"toml", G::Code},
        GroupOf{"ts", G::Code}, GroupOf{"tsx", G::Code}, GroupOf{"vue", G::Code}, GroupOf{"xml", G::Code},
        GroupOf{"yaml", G::Code}, GroupOf{"yml", G::Code}, GroupOf{"zsh", G::Code},
        // executables and libraries
        GroupOf{"a", G::Executables}, GroupOf{"appimage", G::Executables}, GroupOf{"bin", G::Executables},
        GroupOf{"class", G::Executables}, GroupOf{"com", G::Executables}, GroupOf{"dll", G::Executables},
        GroupOf{"dylib", G::Executables}, GroupOf{"elf", G::Executables}, GroupOf{"exe", G::Executables},
        GroupOf{"ko", G::Executables}, GroupOf{"lib", G::Executables}, GroupOf{"msi", G::Executables},
        GroupOf{"node", G::Executables}, GroupOf{"o", G::Executables}, GroupOf{"obj", G::Executables},
        GroupOf{"pyc", G::Executables}, GroupOf{"pyd", G::Executables}, GroupOf{"so", G::Executables},
        GroupOf{"sys", G::Executables}, GroupOf{"wasm", G::Executables},
        // disk images
        GroupOf{"dmg", G::DiskImages}, GroupOf{"esd", G::DiskImages}, GroupOf{"hdd", G::DiskImages},
        GroupOf{"img", G::DiskImages}, GroupOf{"iso", G::DiskImages}, GroupOf{"nrg", G::DiskImages},
        GroupOf{"qcow", G::DiskImages}, GroupOf{"qcow2", G::DiskImages}, GroupOf{"toast", G::DiskImages},
        GroupOf{"vdi", G::DiskImages}, GroupOf{"vhd", G::DiskImages}, GroupOf{"vhdx", G::DiskImages},
        GroupOf{"vmdk", G::DiskImages}, GroupOf{"vpc", G::DiskImages}, GroupOf{"wim", G::DiskImages},
    };
    std::sort(table.begin(), table.end(), [](const GroupOf& a, const GroupOf& b) { return a.ext < b.ext; });
    return table;
}();

static_assert(std::adjacent_find(kGroupTable.begin(), kGroupTable.end(),
                                 [](const GroupOf& a, const GroupOf& b) { return a.ext == b.ext; }) ==
                  kGroupTable.end(),
              "each extension belongs to one group");

constexpr std::size_t kLongestGroupExt = [] {
    std::size_t n = 0;
    for (const GroupOf& g : kGroupTable) n = std::max(n, g.ext.size());
    return n;
}();

// Byte sums of a folder's children: past 64 bits when their sizes saturate.
__extension__ typedef unsigned __int128 ByteSum;

struct Rect {
    double x, y, w, h;
};

// One child of a folder to place: its area, and the node (kNoNode for the block of the items
// too small to be laid out one by one).
struct Item {
    double area;
    NodeId id;
};

// The worse of the longest and the shortest rectangle's aspect ratio in a row of `sum` area
// laid along a side of length `side`, its largest item `big` and smallest `small`.
double worst_ratio(double sum, double big, double small, double side) {
    const double side2 = side * side;
    const double sum2 = sum * sum;
    return std::max(side2 * big / sum2, sum2 / (side2 * small));
}

// Places `items` (largest first, their areas summing to the rectangle's) in rows along the
// shorter side of what is left, each row grown while that does not worsen its worst aspect
// ratio. The last item of a row and the last row take what is left, so rounding never leaves a
// gap or runs over.
template <class Emit>
void squarify(const std::vector<Item>& items, Rect r, Emit&& emit) {
    const std::size_t n = items.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 1 == n) {
            emit(items[i], r);
            return;
        }
        const bool column = r.w >= r.h;  // the row stands along the left edge
        const double side = column ? r.h : r.w;
        const double length = column ? r.w : r.h;
        std::size_t j = i;
        double sum = 0;
        double worst = 0;
        while (j < n) {
            const double next = sum + items[j].area;
            const double ratio = worst_ratio(next, items[i].area, items[j].area, side);
            if (j > i && ratio > worst) break;
            worst = ratio;
            sum = next;
            ++j;
        }
        const double thickness = j == n ? length : std::min(length, side > 0 ? sum / side : length);
        double pos = column ? r.y : r.x;
        const double end = pos + side;
        for (std::size_t k = i; k < j; ++k) {
            const double extent = k + 1 == j ? end - pos : (thickness > 0 ? items[k].area / thickness : 0);
            if (column) emit(items[k], Rect{r.x, pos, thickness, extent});
            else emit(items[k], Rect{pos, r.y, extent, thickness});
            pos += extent;
        }
        if (column) {
            r.x += thickness;
            r.w -= thickness;
        } else {
            r.y += thickness;
            r.h -= thickness;
        }
        i = j;
    }
}

struct Task {
    NodeId node;
    std::uint32_t index;
    Rect rect;
    std::uint16_t depth;
};

}  // namespace

TypeGroup type_group_of_extension(std::string_view ext) {
    const auto it = std::lower_bound(kGroupTable.begin(), kGroupTable.end(), ext,
                                     [](const GroupOf& g, std::string_view e) { return g.ext < e; });
    return it != kGroupTable.end() && it->ext == ext ? it->group : TypeGroup::Other;
}

TypeGroup type_group_of_name(std::string_view name) {
    // The common case without allocating: a short ASCII extension lower-cased in place. Longer
    // ones are in no group; others take the full rule (case folding may turn them into ASCII).
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return TypeGroup::Other;
    const std::string_view ext = name.substr(dot + 1);
    char lower[kLongestGroupExt];
    bool ascii = true;
    for (const char ch : ext) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (!ascii) return type_group_of_extension(extension_of(name));
    if (ext.size() > kLongestGroupExt) return TypeGroup::Other;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char ch = ext[i];
        lower[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    }
    return type_group_of_extension(std::string_view(lower, ext.size()));
}

std::vector<TreemapRect> layout_treemap(const ScanTree& tree, NodeId root, const TreemapArea& area, SizeOf size_of) {
    return *layout_treemap(tree, root, area, size_of, StopCheck());
}

std::optional<std::vector<TreemapRect>> layout_treemap(const ScanTree& tree, NodeId root, const TreemapArea& area,
                                                       SizeOf size_of, const StopCheck& stop) {
    std::vector<TreemapRect> out;
    if (stop && stop()) return std::nullopt;
    if (!(area.width > 0) || !(area.height > 0) || size_of(tree.node(root)) == 0) return out;
    const double min_area = std::max(area.min_area, 0.0);
    // No more rectangles than min_areas in the whole (plus the folders they nest in); reserved up
    // to a modest cap so a small map asks for little and a big one grows only a few times.
    const double bound = area.width * area.height / std::max(min_area, 1.0);
    out.reserve(static_cast<std::size_t>(std::min(bound, 65536.0)));
    const auto push = [&](NodeId id, std::uint32_t parent, std::uint16_t depth, const Rect& r) {
        const Node& n = tree.node(id);
        const TypeGroup group = n.is_dir() ? TypeGroup::Folder : type_group_of_name(tree.name(id));
        out.push_back(TreemapRect{id, parent, depth, group, static_cast<float>(r.x), static_cast<float>(r.y),
                                  static_cast<float>(r.w), static_cast<float>(r.h)});
    };
    push(root, TreemapRect::kNoParent, 0, Rect{0, 0, area.width, area.height});

    // Bytes are what the stored tree keeps its children in order of, and a folder's bytes are the
    // sum of its children's (saturating): for them only the children big enough to draw are read,
    // so the cost follows the rectangles drawn, not the files below them.
    const bool stored_measure = size_of == &bytes_of;
    std::vector<Task> stack{Task{root, 0, Rect{0, 0, area.width, area.height}, 0}};
    std::vector<std::pair<std::uint64_t, NodeId>> kids;
    std::vector<Item> items;
    const auto larger = [](const auto& a, const auto& b) { return a.first > b.first; };
    // Children read since `stop` was last asked.
    std::size_t read = 0;
    while (!stack.empty()) {
        const Task task = stack.back();
        stack.pop_back();
        const std::span<const NodeId> children = tree.children(task.node);
        if (++read >= kStopEvery) {
            read = 0;
            if (stop && stop()) return std::nullopt;
        }
        const std::uint64_t own = size_of(tree.node(task.node));
        const double whole = task.rect.w * task.rect.h;
        items.clear();
        ByteSum total = 0;
        ByteSum laid = 0;
        bool done = false;
        if (stored_measure && own != UINT64_MAX) {
            total = own;
            const double scale = whole / static_cast<double>(total);
            std::uint64_t last = UINT64_MAX;
            done = true;
            for (const NodeId child : children) {
                ++read;  // as many as get a rectangle, at most: asked about at the next folder
                const std::uint64_t s = tree.node(child).size;
                if (s > last || laid + s > total) {
                    done = false;  // not as stored: take the general way below
                    break;
                }
                last = s;
                const double a = static_cast<double>(s) * scale;
                if (s == 0 || a < min_area) break;
                items.push_back(Item{a, child});
                laid += s;
            }
            if (!done) items.clear();
        }
        if (!done) {
            kids.clear();
            ByteSum sum = 0;
            for (const NodeId child : children) {
                if (++read >= kStopEvery) {
                    read = 0;
                    if (stop && stop()) return std::nullopt;
                }
                const std::uint64_t s = size_of(tree.node(child));
                if (s == 0) continue;
                kids.emplace_back(s, child);
                sum += s;
            }
            if (kids.empty()) continue;
            // Another measure may order the children otherwise than the stored order.
            if (!std::is_sorted(kids.begin(), kids.end(), larger)) std::stable_sort(kids.begin(), kids.end(), larger);
            total = std::max(static_cast<ByteSum>(own), sum);
            const double scale = whole / static_cast<double>(total);
            laid = 0;
            for (const auto& [s, id] : kids) {
                const double a = static_cast<double>(s) * scale;
                if (a < min_area) break;  // sorted: every later child is smaller still
                items.push_back(Item{a, id});
                laid += s;
            }
        }
        if (children.empty() || total == 0) continue;
        if (laid < total) {
            const Item rest{static_cast<double>(total - laid) * (whole / static_cast<double>(total)), kNoNode};
            const auto at = std::upper_bound(items.begin(), items.end(), rest.area,
                                             [](double a, const Item& it) { return a > it.area; });
            items.insert(at, rest);
        }
        if (items.size() == 1 && items.front().id == kNoNode) continue;

        const std::uint16_t depth = task.depth == UINT16_MAX ? task.depth : static_cast<std::uint16_t>(task.depth + 1);
        const std::size_t first = stack.size();
        squarify(items, task.rect, [&](const Item& item, const Rect& r) {
            if (item.id == kNoNode) return;  // shows the folder itself
            const auto index = static_cast<std::uint32_t>(out.size());
            push(item.id, task.index, depth, r);
            if (tree.node(item.id).child_count > 0) stack.push_back(Task{item.id, index, r, depth});
        });
        // Larger folders first: their rectangles come out nearer the start of the list.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
    return out;
}

}  // namespace qd::scan
