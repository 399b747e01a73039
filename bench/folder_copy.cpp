// The least a copy of a photo tree costs on a disk when each folder's copies
// must be there before the next folder is begun, as the tool's batches are:
// copies SOURCE to TARGET (which must not exist), and after each folder's
// files one syncfs of the target's file system.
//
//   folder_copy SOURCE TARGET
//
// Linux only, and only for the benchmark: it follows no links, keeps no
// attributes and stops at the first error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool copy_file(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    static char buffer[1 << 20];
    bool fine = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) {
            fine = got == 0;
            break;
        }
        if (write(out, buffer, static_cast<size_t>(got)) != got) {
            fine = false;
            break;
        }
    }
    close(in);
    return close(out) == 0 && fine;
}

// Copies the files of folder `from` into the new folder `to`, waits for them
// to reach the disk, and only then goes into the subfolders.
bool copy_folder(const std::string& from, const std::string& to) {
    if (mkdir(to.c_str(), 0755) != 0) return false;
    DIR* folder = opendir(from.c_str());
    if (folder == nullptr) return false;
    std::vector<std::string> subfolders;
    bool fine = true;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type == DT_DIR) {
            subfolders.push_back(name);
        } else if (entry->d_type == DT_REG) {
            fine = fine && copy_file(from + "/" + name, to + "/" + name);
        }
    }
    closedir(folder);
    const int target = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fine = fine && target >= 0 && syncfs(target) == 0;
    if (target >= 0) close(target);
    for (const std::string& name : subfolders) {
        fine = fine && copy_folder(from + "/" + name, to + "/" + name);
    }
    return fine;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: folder_copy SOURCE TARGET\n");
        return 2;
    }
    if (!copy_folder(argv[1], argv[2])) {
        std::fprintf(stderr, "folder_copy: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
