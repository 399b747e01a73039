// The least that a walker taking one file after another can do on a photo
// tree: it lists each folder, takes each entry's type from the listing
// (looking at an entry only where the file system gives no type), and opens,
// reads and closes each file whose name ends in ".jpg" in any case, as the
// tool's candidates do. It reads the first 16 bytes of each, or with --whole
// all of it, as the floor of a tree of photos without a header, which the
// tool reads whole. Folders whose names begin with a dot are passed over, as
// the tool passes them over.
//
//   walk_floor [--whole] [FOLDER]
//
// Linux only, and only for the benchmark: it stops at the first error.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_candidate(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".jpg") == 0;
}

// Reads the file `name` of the folder open as `folder`: 16 bytes of it, or all
// of it when `whole`.
bool read_file(int folder, const char* name, bool whole) {
    const int in = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return false;
    static char buffer[1 << 20];
    const std::size_t wanted = whole ? sizeof buffer : 16;
    ssize_t got = 0;
    do {
        got = read(in, buffer, wanted);
    } while (whole && got > 0);
    return close(in) == 0 && got >= 0;
}

// The type of the entry `entry` of the folder open as `folder`, as d_type gives it.
unsigned char type_of(int folder, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type;
    struct stat about {};
    if (fstatat(folder, entry->d_name, &about, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(about.st_mode) ? DT_DIR : S_ISREG(about.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Reads the candidates of the folder `path`, then walks its subfolders.
bool walk(const std::string& path, bool whole) {
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) return false;
    const int folder = dirfd(listing);
    std::vector<std::string> subfolders;
    bool fine = true;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        const unsigned char type = type_of(folder, entry);
        if (type == DT_DIR && name[0] != '.') {
            subfolders.emplace_back(name);
        } else if (type == DT_REG && is_candidate(name)) {
            fine = fine && read_file(folder, name, whole);
        }
    }
    closedir(listing);
    for (const std::string& name : subfolders) fine = fine && walk(path + "/" + name, whole);
    return fine;
}

}  // namespace

int main(int argc, char** argv) {
    bool whole = false;
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "--whole") == 0) {
        whole = true;
        ++next;
    }
    if (argc - next > 1) {
        std::fprintf(stderr, "usage: walk_floor [--whole] [FOLDER]\n");
        return 2;
    }
    if (!walk(next < argc ? argv[next] : ".", whole)) {
        std::fprintf(stderr, "walk_floor: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
