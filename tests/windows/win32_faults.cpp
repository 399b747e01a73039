// Test-only fault injection for the Windows program: linked into
// korvel-fixer-faults.exe, a test build of the program, never into the one
// that ships. It stands in for the import entries of the Win32 calls below,
// which the linker then binds the program's calls to, and makes a call fail
// or answer as Windows documents it where Wine would let it succeed or answer
// otherwise. The words of KORVEL_WIN32_FAULTS, separated by commas, say which:
//   read-only-not-replaced  MoveFileExA with MOVEFILE_REPLACE_EXISTING fails
//                           with ERROR_ACCESS_DENIED when the destination is
//                           read-only, as on Windows; Wine replaces it.
//   held-for=N              the first N moves and removals (MoveFileA,
//                           MoveFileExA, DeleteFileA) fail with
//                           ERROR_SHARING_VIOLATION, as while a virus scanner
//                           or a preview holds the file for a moment.
//   listed-in-code-page-1252
//                           FindFirstFileA and FindNextFileA give each name
//                           as Windows gives it where the manifest's UTF-8
//                           code page is not honoured (before Windows 10
//                           1903) and the ANSI code page is 1252: converted
//                           with its best-fit table, so a fullwidth reverse
//                           solidus arrives as "\", a fullwidth colon as ":";
//                           Wine gives UTF-8.
//   paths-within-max-path   CreateFileA, CreateHardLinkA, MoveFileA,
//                           MoveFileExA and DeleteFileA fail with
//                           ERROR_FILENAME_EXCED_RANGE when a name's full
//                           path has MAX_PATH characters or more, as Windows
//                           limits a relative name; Wine takes longer ones.
//   flush-fails             FlushFileBuffers fails with ERROR_IO_DEVICE, as
//                           when a card is pulled out during the batch.
// Without it, every call goes straight through.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct plan {
    bool read_only_not_replaced = false;
    long held_for = 0;
    bool listed_in_code_page_1252 = false;
    bool paths_within_max_path = false;
    bool flush_fails = false;
};

plan read_plan() {
    plan p;
    const char* faults = std::getenv("KORVEL_WIN32_FAULTS");
    std::string words = faults != nullptr ? faults : "";
    words += ',';
    for (std::size_t at = 0, end = 0; (end = words.find(',', at)) != std::string::npos; at = end + 1) {
        const std::string word = words.substr(at, end - at);
        if (word == "read-only-not-replaced") p.read_only_not_replaced = true;
        if (word == "listed-in-code-page-1252") p.listed_in_code_page_1252 = true;
        if (word == "paths-within-max-path") p.paths_within_max_path = true;
        if (word == "flush-fails") p.flush_fails = true;
        if (word.rfind("held-for=", 0) == 0) p.held_for = std::strtol(word.c_str() + 9, nullptr, 10);
    }
    return p;
}

plan& faults() {
    static plan p = read_plan();
    return p;
}

// Whether this move or removal is one that a holder of the file refuses.
bool still_held() {
    if (faults().held_for <= 0) return false;
    --faults().held_for;
    SetLastError(ERROR_SHARING_VIOLATION);
    return true;
}

// Whether the full path of `name` is one that Windows refuses, as it refuses
// every relative name whose full path is MAX_PATH characters or more.
bool path_too_long(LPCSTR name) {
    if (!faults().paths_within_max_path) return false;
    WCHAR wide[4 * MAX_PATH];
    WCHAR full[4 * MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 4 * MAX_PATH) == 0) return false;
    const DWORD length = GetFullPathNameW(wide, 4 * MAX_PATH, full, nullptr);
    if (length < MAX_PATH) return false;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return true;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

BOOL WINAPI move_file(LPCSTR existing, LPCSTR new_name) {
    static const auto next = real<decltype(&MoveFileA)>("MoveFileA");
    if (path_too_long(existing) || path_too_long(new_name)) return FALSE;
    return still_held() ? FALSE : next(existing, new_name);
}

BOOL WINAPI move_file_ex(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    static const auto next = real<decltype(&MoveFileExA)>("MoveFileExA");
    if (path_too_long(existing) || path_too_long(new_name) || still_held()) return FALSE;
    if (faults().read_only_not_replaced && (flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        const DWORD attributes = GetFileAttributesA(new_name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    return next(existing, new_name, flags);
}

BOOL WINAPI delete_file(LPCSTR name) {
    static const auto next = real<decltype(&DeleteFileA)>("DeleteFileA");
    if (path_too_long(name)) return FALSE;
    return still_held() ? FALSE : next(name);
}

HANDLE WINAPI create_file(LPCSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE model) {
    static const auto next = real<decltype(&CreateFileA)>("CreateFileA");
    if (path_too_long(name)) return INVALID_HANDLE_VALUE;
    return next(name, access, sharing, security, disposition, flags, model);
}

BOOL WINAPI create_hard_link(LPCSTR link, LPCSTR existing, LPSECURITY_ATTRIBUTES security) {
    static const auto next = real<decltype(&CreateHardLinkA)>("CreateHardLinkA");
    if (path_too_long(link) || path_too_long(existing)) return FALSE;
    return next(link, existing, security);
}

BOOL WINAPI flush_file_buffers(HANDLE file) {
    static const auto next = real<decltype(&FlushFileBuffers)>("FlushFileBuffers");
    if (!faults().flush_fails) return next(file);
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}

// The listed name as the ANSI calls give it in code page 1252, converted as
// they convert it: with the best fit, and "?" for what has none.
void list_as_in_code_page_1252(WIN32_FIND_DATAA* data) {
    if (!faults().listed_in_code_page_1252) return;
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, data->cFileName, -1, wide, MAX_PATH) == 0) return;
    WideCharToMultiByte(1252, 0, wide, -1, data->cFileName, MAX_PATH, nullptr, nullptr);
}

HANDLE WINAPI find_first_file(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    static const auto next = real<decltype(&FindFirstFileA)>("FindFirstFileA");
    const HANDLE find = next(pattern, data);
    if (find != INVALID_HANDLE_VALUE) list_as_in_code_page_1252(data);
    return find;
}

BOOL WINAPI find_next_file(HANDLE find, LPWIN32_FIND_DATAA data) {
    static const auto next = real<decltype(&FindNextFileA)>("FindNextFileA");
    const BOOL found = next(find, data);
    if (found != FALSE) list_as_in_code_page_1252(data);
    return found;
}

}  // namespace

// The import entries themselves, by their linker names: the program's calls
// go through these pointers.
extern "C" {
extern decltype(&MoveFileA) move_file_entry __asm__("__imp__MoveFileA@8");
extern decltype(&MoveFileExA) move_file_ex_entry __asm__("__imp__MoveFileExA@12");
extern decltype(&DeleteFileA) delete_file_entry __asm__("__imp__DeleteFileA@4");
extern decltype(&CreateFileA) create_file_entry __asm__("__imp__CreateFileA@28");
extern decltype(&CreateHardLinkA) create_hard_link_entry __asm__("__imp__CreateHardLinkA@12");
extern decltype(&FlushFileBuffers) flush_file_buffers_entry __asm__("__imp__FlushFileBuffers@4");
extern decltype(&FindFirstFileA) find_first_file_entry __asm__("__imp__FindFirstFileA@8");
extern decltype(&FindNextFileA) find_next_file_entry __asm__("__imp__FindNextFileA@8");
decltype(&MoveFileA) move_file_entry = move_file;
decltype(&MoveFileExA) move_file_ex_entry = move_file_ex;
decltype(&DeleteFileA) delete_file_entry = delete_file;
decltype(&CreateFileA) create_file_entry = create_file;
decltype(&CreateHardLinkA) create_hard_link_entry = create_hard_link;
decltype(&FlushFileBuffers) flush_file_buffers_entry = flush_file_buffers;
decltype(&FindFirstFileA) find_first_file_entry = find_first_file;
decltype(&FindNextFileA) find_next_file_entry = find_next_file;
}
