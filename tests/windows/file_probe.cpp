// A test helper for the Windows program's suite under Wine, never shipped: it
// looks at and sets a file's attributes as Windows sees them, and holds a file
// open as a viewer does.
//   korvel-file-probe attributes NAME...      prints "NAME: " and R, H for each
//   korvel-file-probe set-attributes RH NAME  makes NAME read-only and hidden
//   korvel-file-probe hold NAME... UNTIL      opens each NAME for reading,
//                                             sharing only reading, prints
//                                             "held", and keeps them open
//                                             until UNTIL exists
//   korvel-file-probe full-path-length NAME   prints how many characters the
//                                             full path of NAME has
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int print_attributes(int count, char** names) {
    for (int i = 0; i < count; ++i) {
        const DWORD attributes = GetFileAttributesA(names[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 1;
        std::printf("%s: %s%s\n", names[i], (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? "R" : "",
                    (attributes & FILE_ATTRIBUTE_HIDDEN) != 0 ? "H" : "");
    }
    return 0;
}

int set_attributes(const char* letters, const char* name) {
    DWORD attributes = 0;
    if (std::strchr(letters, 'R') != nullptr) attributes |= FILE_ATTRIBUTE_READONLY;
    if (std::strchr(letters, 'H') != nullptr) attributes |= FILE_ATTRIBUTE_HIDDEN;
    return SetFileAttributesA(name, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) != FALSE ? 0 : 1;
}

int hold(int count, char** names, const char* until) {
    std::vector<HANDLE> files;
    for (int i = 0; i < count; ++i) {
        const HANDLE file = CreateFileA(names[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) break;
        files.push_back(file);
    }
    const bool all = files.size() == static_cast<std::size_t>(count);
    if (all) {
        std::printf("held\n");
        std::fflush(stdout);
        while (GetFileAttributesA(until) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    }
    for (const HANDLE file : files) CloseHandle(file);
    return all ? 0 : 1;
}

int print_full_path_length(const char* name) {
    WCHAR wide[4 * MAX_PATH];
    WCHAR full[4 * MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 4 * MAX_PATH) == 0) return 1;
    const DWORD length = GetFullPathNameW(wide, 4 * MAX_PATH, full, nullptr);
    if (length == 0 || length >= 4 * MAX_PATH) return 1;
    std::printf("%lu\n", static_cast<unsigned long>(length));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "attributes") == 0) return print_attributes(argc - 2, argv + 2);
    if (argc == 4 && std::strcmp(argv[1], "set-attributes") == 0) return set_attributes(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) return hold(argc - 3, argv + 2, argv[argc - 1]);
    if (argc == 3 && std::strcmp(argv[1], "full-path-length") == 0) return print_full_path_length(argv[2]);
    std::fprintf(stderr,
                 "usage: korvel-file-probe attributes NAME... | set-attributes RH NAME | hold NAME... UNTIL | "
                 "full-path-length NAME\n");
    return 2;
}
