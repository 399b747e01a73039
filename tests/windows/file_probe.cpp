// A test helper for the Windows program's suite under Wine, never shipped: it
// looks at and sets a file's attributes as Windows sees them, and holds a file
// open as a viewer does.
//   korvel-file-probe attributes NAME...      prints "NAME: " and R, H for each
//   korvel-file-probe set-attributes RH NAME  makes NAME read-only and hidden
//   korvel-file-probe hold NAME... UNTIL      opens each NAME for reading,
//                                             sharing only reading, prints
//                                             "held", and keeps them open
//                                             until UNTIL exists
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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "attributes") == 0) return print_attributes(argc - 2, argv + 2);
    if (argc == 4 && std::strcmp(argv[1], "set-attributes") == 0) return set_attributes(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) return hold(argc - 3, argv + 2, argv[argc - 1]);
    std::fprintf(stderr, "usage: korvel-file-probe attributes NAME... | set-attributes RH NAME | hold NAME... UNTIL\n");
    return 2;
}
