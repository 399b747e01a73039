// The POSIX stand-ins for the Win32 calls in win32_posix.h, and the POSIX side
// of the tool's own calls in file_system.h.
#include "file_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and sigprocmask are POSIX, not C++
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The signals by which a user or the system asks the program to stop.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signal that has arrived, or 0. Set by the handler and read between
// two files, so that asking costs no call to the system.
volatile std::sig_atomic_t stop_arrived = 0;

extern "C" void note_stop(int signal_number) {
    stop_arrived = signal_number;
}

// Linux 6.8 and later; older headers lack the name.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// The ID of the mount that holds `fd`, which no other mount gets while the
// system runs, or 0 where the kernel gives none.
std::uint64_t unique_mount_id(int fd) {
    struct statx about {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &about) != 0) return 0;
    return (about.stx_mask & STATX_MNT_ID_UNIQUE) != 0 ? about.stx_mnt_id : 0;
}

// The mount last looked up in the mount table, and what it was found to be.
// The kernel writes that table anew for each read, a few microseconds a
// mount: on a machine with thousands of them, reading it for every batch
// cost as much as the copies' own flushes that it spares. A mount's type
// never changes, and its unique ID is never reused, so one answer holds.
std::uint64_t looked_up_mount = 0;
bool looked_up_as_ext4 = false;

// Whether the file system that holds `fd`, one with the mark that ext2, ext3
// and ext4 share, is served by the ext4 driver: its mount's type is ext4 or
// ext3, which has had no driver of its own since Linux 4.3. An ext2 mount may
// be the ext2 driver's, whose syncfs leaves the disk's cache unflushed; so
// is counted a mount that cannot be found.
bool served_by_ext4(int fd) {
    const std::uint64_t mount_id = unique_mount_id(fd);
    if (mount_id != 0 && mount_id == looked_up_mount) return looked_up_as_ext4;
    struct stat about {};
    if (fstat(fd, &about) != 0) return false;
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) return false;
    char device[32];
    const int device_length = std::snprintf(device, sizeof device, "%u:%u ", major(about.st_dev), minor(about.st_dev));
    bool ext4 = false;
    char* line = nullptr;
    std::size_t room = 0;
    // Each line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS] - TYPE SOURCE OPTIONS,
    // with any space in a path written as \040.
    while (getline(&line, &room, mounts) > 0) {
        const char* field = line;
        for (int skipped = 0; skipped < 2 && field != nullptr; ++skipped) {
            field = std::strchr(field, ' ');
            if (field != nullptr) ++field;
        }
        if (field == nullptr || std::strncmp(field, device, static_cast<std::size_t>(device_length)) != 0) continue;
        const char* type = std::strstr(field, " - ");
        if (type == nullptr) continue;
        type += 3;
        ext4 = std::strncmp(type, "ext4 ", 5) == 0 || std::strncmp(type, "ext3 ", 5) == 0;
        break;
    }
    std::free(line);
    // A read that failed part way may have missed the mount: not remembered.
    const bool read_whole = std::ferror(mounts) == 0;
    std::fclose(mounts);
    if (read_whole) {
        looked_up_mount = mount_id;
        looked_up_as_ext4 = ext4;
    }
    return ext4;
}

struct find_state {
    DIR* dir;
};

// Fills `data` from the next entry of `dir` that fits; false at the end or on error.
bool read_entry(DIR* dir, WIN32_FIND_DATAA* data) {
    for (;;) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) return false;
        const std::size_t length = std::strlen(entry->d_name);
        if (length >= MAX_PATH) continue;

        // The entry's type comes with its name on most file systems, and is
        // looked up only where it does not: a sound photo then costs no look
        // before its open.
        unsigned char type = entry->d_type;
        struct stat st;
        if (type == DT_UNKNOWN && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_CHR;
        }
        data->dwFileAttributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                 : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                 : type == DT_REG ? 0
                                                  : FILE_ATTRIBUTE_DEVICE;
        std::memcpy(data->cFileName, entry->d_name, length + 1);
        return true;
    }
}

// The descriptor that a file's handle carries, and back.
int descriptor_of(HANDLE file) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

HANDLE handle_of(int descriptor) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle carries the descriptor, as Win32 handles are numbers
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor));
}

// Opens the directory `name` only to make it current or look at it, never
// through a link; -1 on failure.
int open_directory(const char* name) {
#ifdef O_PATH
    // O_PATH needs only search permission, as chdir() does.
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
    return open(name, flags);
}

// Whether `error`, from a rename that refuses to replace, means only that the
// file system offers no such rename.
bool not_offered_here(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Whether `now` is the empty file that `claimed` describes. Sound only while
// the file that `claimed` was taken from is held open: then its inode cannot be
// freed and its number given to another file, and a FUSE file system cannot
// forget it and number it anew when the name is looked up again (exfat-fuse
// numbers a file only while the kernel remembers it).
bool is_placeholder(const struct stat& now, const struct stat& claimed) {
    return S_ISREG(now.st_mode) && now.st_size == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino;
}

// Whether `name` is a file, not a link, from which nothing can be read.
bool reads_as_empty(const char* name) {
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char byte = 0;
    const bool empty = read(fd, &byte, 1) == 0;
    close(fd);
    return empty;
}

// Whether `name` still holds the placeholder that `claimed` describes (null
// where it could not be looked at then), which is still held open. Where the
// name cannot be looked at now either, an empty file there is taken for ours:
// it was made exclusively a moment ago, and leaving it would leave the name
// taken by nothing.
bool is_our_placeholder(const char* name, const struct stat* claimed) {
    struct stat now;
    if (lstat(name, &now) != 0) return reads_as_empty(name);
    if (claimed == nullptr) return S_ISREG(now.st_mode) && now.st_size == 0;
    return is_placeholder(now, *claimed);
}

// Moves `existing` to `new_name` where the file system can neither rename
// without replacing nor link: the new name is first claimed with an empty file
// of our own, which only succeeds where no entry of that name exists, and is
// then replaced in one rename. A name that existed before is never touched.
// The placeholder is held open until the end, so that its inode number keeps
// telling it apart from any other file until the rename over it, or its
// removal, is done.
bool move_onto_placeholder(const char* existing, const char* new_name) {
    const int fd = open(new_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat claimed;
    const bool known = fstat(fd, &claimed) == 0;
    // Another program may have put a file of its own there meanwhile, which a
    // rename would replace: the rename is made only over what is surely ours.
    struct stat now;
    const bool moved = known && lstat(new_name, &now) == 0 && is_placeholder(now, claimed) &&
                       rename(existing, new_name) == 0;
    const int error = errno;
    if (!moved && is_our_placeholder(new_name, known ? &claimed : nullptr)) unlink(new_name);
    close(fd);
    errno = error;
    return moved;
}

// The process's file creation mask. Reading it means setting it, but nothing
// else is created meanwhile: whatever runs beside the walk only reads.
mode_t creation_mask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Gives the new file `fd` the owner and group of `mode`, then its bits less
// the creation mask, as a file made with them would get. Only one who may
// give files away (root) can set another owner; anyone else's copy stays
// their own, as it was made, and nothing is said. Such a user may still give
// it the file's group, where they belong to it. Where the copy keeps another
// group, that group gets what the file gives everyone else, as its members
// had: the file's group bits were meant for the members of its own group.
// A change refused (on a file system without owners or bits, say) leaves
// the copy as narrow as it was made.
void take_owner_and_bits(int fd, file_mode mode) {
    const auto group = static_cast<gid_t>(mode.group);
    if (fchown(fd, static_cast<uid_t>(mode.owner), group) != 0) {
        static_cast<void>(fchown(fd, static_cast<uid_t>(-1), group));
    }
    auto bits = static_cast<mode_t>(mode.bits) & ~creation_mask();
    struct stat made;
    if (fstat(fd, &made) != 0 || made.st_gid != group) {
        bits = (bits & ~static_cast<mode_t>(S_IRWXG)) | ((bits & S_IRWXO) << 3);
    }
    static_cast<void>(fchmod(fd, bits));
}

// When the file that `st` describes was last written to, in nanoseconds.
std::int64_t modification_time(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The group bits of the open file `fd` that its owning group does not have.
// A file with an access ACL shows the ACL's mask as its group bits, which is
// what its named users and groups may have at most; the owning group's own
// entry may have less. The copy gets no ACL, and its group bits go to its
// owning group alone, so that those bits are kept from it; the named users
// and groups keep their rights to the backup. An ACL that cannot be read
// keeps all the group bits from it.
mode_t group_bits_beyond_owning_group(int fd) {
    // The extended attribute's layout is the kernel's: a version (2), then
    // entries of a tag, the rights and an id, all little-endian. An ACL too
    // large for this buffer has its group bits kept from the copy.
    constexpr char acl_name[] = "system.posix_acl_access";
    constexpr unsigned owning_group_tag = 0x04;
    unsigned char acl[4096];
    const ssize_t length = fgetxattr(fd, acl_name, acl, sizeof acl);
    if (length < 0 && (errno == ENODATA || errno == EOPNOTSUPP)) return 0;
    const bool well_formed = length >= 4 && acl[0] == 2 && acl[1] == 0 && acl[2] == 0 && acl[3] == 0 &&
                             (length - 4) % 8 == 0;
    if (!well_formed) return S_IRWXG;
    for (ssize_t at = 4; at < length; at += 8) {
        const unsigned tag = acl[at] | (unsigned{acl[at + 1]} << 8);
        const unsigned rights = acl[at + 2] & 07U;
        if (tag == owning_group_tag) return S_IRWXG & ~static_cast<mode_t>(rights << 3);
    }
    return S_IRWXG;
}

// Whether `a` and `b` describe one file.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The copy takes the name by exchanging the two, which leaves the replaced
// file under the copy's name, where it can be looked at before it is let go:
// only if it is the damaged file that the copy was made from (which `backup`
// names too) does the copy keep the name, and the spare name is removed.
// Anything else found there was put under the name by another program
// meanwhile, and gets its name back; so does a file put there before the
// backup was made, which the backup then names. Where no exchange is
// offered, the copy is renamed over the name: such file systems (FUSE ones
// without inode numbers of their own) may give one file a number for each
// of its names, so no number is compared there.
bool replace_linked_file(const char* copy, const char* name, const char* backup, const file_mode& source) {
    struct stat damaged;
    if (lstat(backup, &damaged) != 0) return false;
    if (renameat2(AT_FDCWD, copy, AT_FDCWD, name, RENAME_EXCHANGE) != 0) {
        return not_offered_here(errno) && rename(copy, name) == 0;
    }
    struct stat replaced;
    if (lstat(copy, &replaced) == 0 && same_file(replaced, damaged) &&
        static_cast<std::uint64_t>(replaced.st_dev) == source.device &&
        static_cast<std::uint64_t>(replaced.st_ino) == source.inode) {
        // Should this fail, the damaged file keeps a third name, and nothing is lost.
        unlink(copy);
        return true;
    }
    renameat2(AT_FDCWD, copy, AT_FDCWD, name, RENAME_EXCHANGE);
    return false;
}

bool remove_second_name(const char* extra, const char* name) {
    struct stat spare;
    struct stat named;
    if (lstat(extra, &spare) != 0 || lstat(name, &named) != 0 || !same_file(spare, named)) return false;
    return unlink(extra) == 0;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (std::strcmp(pattern, "*.*") != 0) return INVALID_HANDLE_VALUE;
    DIR* dir = opendir(".");
    if (dir == nullptr) return INVALID_HANDLE_VALUE;
    auto* state = new (std::nothrow) find_state{dir};
    if (state == nullptr || !read_entry(dir, data)) {
        delete state;
        closedir(dir);
        return INVALID_HANDLE_VALUE;
    }
    return state;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    return read_entry(static_cast<find_state*>(find)->dir, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
    auto* state = static_cast<find_state*>(find);
    const int result = closedir(state->dir);
    delete state;
    return result == 0 ? TRUE : FALSE;
}

BOOL SetCurrentDirectoryA(LPCSTR name) {
    const int fd = open_directory(name);
    if (fd < 0) return FALSE;
    const int result = fchdir(fd);
    close(fd);
    return result == 0 ? TRUE : FALSE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) {
    if (renameat2(AT_FDCWD, existing, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return TRUE;
    if (!not_offered_here(errno)) return FALSE;
    // link() fails when the new name exists, which is the guarantee we need.
    if (link(existing, new_name) == 0) {
        if (unlink(existing) == 0) return TRUE;
        unlink(new_name);
        return FALSE;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return FALSE;
    return move_onto_placeholder(existing, new_name) ? TRUE : FALSE;
}

BOOL CreateHardLinkA(LPCSTR new_link, LPCSTR existing, void* security) {
    if (security != nullptr) return FALSE;
    return link(existing, new_link) == 0 ? TRUE : FALSE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (flags == 0) return MoveFileA(existing, new_name);
    if (flags != MOVEFILE_REPLACE_EXISTING) return FALSE;
    return rename(existing, new_name) == 0 ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR name) {
    return unlink(name) == 0 ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE file) {
    return close(descriptor_of(file)) == 0 ? TRUE : FALSE;
}

HANDLE open_plain_file(const char* name, DWORD listed) {
    // Anything listed as other than a plain file (a device, a FIFO, a link)
    // is looked at again and opened only if it is a plain file now, since
    // opening some devices has effects of its own.
    struct stat st;
    if ((listed & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 &&
        (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))) {
        return INVALID_HANDLE_VALUE;
    }
    // Whatever may have been swapped in since: a link is not followed, a FIFO
    // does not block, a terminal does not become ours, and a socket does not
    // open. Only one who may make device nodes here could swap in a device.
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? INVALID_HANDLE_VALUE : handle_of(fd);
}

bool read_at(HANDLE file, std::uint64_t offset, void* buffer, DWORD count, DWORD* got) {
    *got = 0;
    ssize_t read_count = 0;
    // pread() refuses what has no offsets (ESPIPE), so a FIFO swapped in for
    // a listed photo keeps every byte that it holds.
    do {
        read_count = pread(descriptor_of(file), buffer, count, static_cast<off_t>(offset));
    } while (read_count < 0 && errno == EINTR);
    if (read_count < 0) return false;
    *got = static_cast<DWORD>(read_count);
    return true;
}

HANDLE open_to_look(const char* name, DWORD listed) {
    const HANDLE file = open_plain_file(name, listed);
    // A look needs a photo's first page alone, and what the system would read
    // ahead of it takes the disk's time from the reads of the other photos.
    if (file != INVALID_HANDLE_VALUE) posix_fadvise(descriptor_of(file), 0, 0, POSIX_FADV_RANDOM);
    return file;
}

bool read_at_from_memory(HANDLE file, std::uint64_t offset, void* buffer, DWORD count, DWORD* got) {
    *got = 0;
    iovec piece{buffer, count};
    ssize_t read_count = 0;
    do {
        read_count = preadv2(descriptor_of(file), &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (read_count < 0 && errno == EINTR);
    if (read_count < 0) return false;
    *got = static_cast<DWORD>(read_count);
    return true;
}

void bring_into_memory(HANDLE file, std::uint64_t offset, std::uint64_t length) {
    posix_fadvise(descriptor_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

namespace {

// Opens the directory `levels_up` steps above the current one, only to open
// what is in it, if it is the one that `above` marks; -1 otherwise.
int open_directory_above(unsigned levels_up, const directory_mark& above) {
    char path[PATH_MAX];
    std::size_t length = 0;
    for (unsigned i = 0; i < levels_up; ++i) {
        const int wrote = std::snprintf(path + length, sizeof path - length, "../");
        if (wrote < 0 || static_cast<std::size_t>(wrote) >= sizeof path - length) return -1;
        length += static_cast<std::size_t>(wrote);
    }
    const int fd = open_directory(path);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == above.device &&
        static_cast<std::uint64_t>(st.st_ino) == above.inode) {
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

void bring_listing_into_memory(const char* name, unsigned levels_up, const directory_mark& above) {
    const int parent = levels_up == 0 ? AT_FDCWD : open_directory_above(levels_up, above);
    if (levels_up > 0 && parent < 0) return;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (parent != AT_FDCWD) close(parent);
    if (fd < 0) return;
    constexpr std::size_t most_read = std::size_t{64} * 1024;
    alignas(8) char entries[16 * 1024];
    for (std::size_t read = 0; read < most_read;) {
        const ssize_t got = getdents64(fd, entries, sizeof entries);
        if (got <= 0) break;
        read += static_cast<std::size_t>(got);
    }
    close(fd);
}

bool measure_plain_file(HANDLE file, DWORD /*listed*/, std::uint64_t* size, file_mode* mode) {
    struct stat st;
    if (fstat(descriptor_of(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    mode->bits = static_cast<unsigned>(st.st_mode) & 0666U;
    mode->owner = static_cast<std::uint32_t>(st.st_uid);
    mode->group = static_cast<std::uint32_t>(st.st_gid);
    mode->device = static_cast<std::uint64_t>(st.st_dev);
    mode->inode = static_cast<std::uint64_t>(st.st_ino);
    mode->modified = modification_time(st);
    return true;
}

void keep_rights_of_owning_group(HANDLE file, file_mode* mode) {
    mode->bits &= ~static_cast<unsigned>(group_bits_beyond_owning_group(descriptor_of(file)));
}

bool unchanged_since_read(const char* name, const file_mode& source, std::uint32_t size) {
    struct stat now;
    // Not the inode number: FUSE file systems without numbers of their own
    // (exfat-fuse) may number a file anew once no one holds it open.
    return lstat(name, &now) == 0 && S_ISREG(now.st_mode) && now.st_size == static_cast<off_t>(size) &&
           modification_time(now) == source.modified;
}

std::FILE* create_new_file(const char* name, file_mode mode) {
    // Until it has the file's owner, only its maker may read it.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode.bits & 0600U));
    if (fd < 0) return nullptr;
    take_owner_and_bits(fd, mode);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(name);
    }
    return file;
}

void give_attributes(const char* /*name*/, file_mode /*mode*/) {}

bool worth_another_try(unsigned /*attempt*/) {
    return false;
}

bool can_be_moved(const char* /*name*/) {
    return true;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool start_write_back(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // Only a request, which some file systems do not take: the flush waits either way.
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

bool write_file_system_back(std::FILE* file) {
    // Waited for either way, so that each file's own flush finds its bytes there already.
    if (syncfs(fileno(file)) != 0) return false;
    // ext4, xfs and btrfs: see the header for why these alone. Any other
    // answer, an unknown or a stacked file system included, keeps each
    // file's own flush.
    constexpr long ext4 = 0xEF53;
    constexpr long xfs = 0x58465342;
    constexpr long btrfs = 0x9123683E;
    struct statfs about {};
    if (fstatfs(fileno(file), &about) != 0) return false;
    const long kind = static_cast<long>(about.f_type);
    if (kind == ext4) return served_by_ext4(fileno(file));
    return kind == xfs || kind == btrfs;
}

bool confirm_written_back(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // The wait reports the file's own failed writes since it was opened, as fsync does.
    constexpr unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return sync_file_range(fileno(file), 0, 0, all) == 0;
}

bool current_directory_in_memory() {
    constexpr long tmpfs = 0x01021994;
    constexpr long ramfs = static_cast<long>(0x858458F6);
    struct statfs about {};
    if (statfs(".", &about) != 0) return false;
    const long kind = static_cast<long>(about.f_type);
    return kind == tmpfs || kind == ramfs;
}

namespace {

// How many descriptors the process holds open now, by its /proc/self/fd:
// where that cannot be read, none beyond the few that every limit below
// allows for.
rlim_t files_open_now() {
    DIR* open_files = opendir("/proc/self/fd");
    if (open_files == nullptr) return 0;
    // The listing's own descriptor is counted too, which errs on the safe side.
    rlim_t count = 0;
    while (const dirent* entry = readdir(open_files)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(open_files);
    return count;
}

}  // namespace

std::uint32_t files_to_hold_open() {
    // Standard input, output and error, the file being read, a listing, and room to spare.
    constexpr rlim_t kept = 16;
    // What the program was started with stays open all along: counted once,
    // when first asked, since the walk's own files are within `kept` then.
    static const rlim_t open_at_start = files_open_now();
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    if (limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    if (limit.rlim_cur <= open_at_start + kept + 2) return 1;
    const rlim_t half = (limit.rlim_cur - open_at_start - kept) / 2;
    return half >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(half);
}

namespace {

// What a started thread runs, and the thread: on the heap until it is joined.
struct thread_start {
    void (*work)(void*);
    void* argument;
    pthread_t id;
};

extern "C" void* run_started_thread(void* start) {
    const thread_start& what = *static_cast<const thread_start*>(start);
    what.work(what.argument);
    return nullptr;
}

}  // namespace

bool start_thread(void (*work)(void*), void* argument, started_thread* thread) {
    constexpr std::size_t stack_size = std::size_t{256} * 1024;
    auto* start = new (std::nothrow) thread_start{work, argument, {}};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setstacksize(&attributes, stack_size);
    // The new thread begins with its starter's mask: so no signal reaches it
    // even before its first instruction. One that comes meanwhile waits.
    sigset_t all;
    sigset_t kept;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &kept);
    const bool started = pthread_create(&start->id, &attributes, run_started_thread, start) == 0;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete start;
        return false;
    }
    thread->handle = start;
    return true;
}

void join_thread(started_thread thread) {
    auto* start = static_cast<thread_start*>(thread.handle);
    pthread_join(start->id, nullptr);
    delete start;
}

void defer_interruptions() {
    // Output that cannot be delivered is lost, but the repairs must go on.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit then fails with EFBIG, and its copy is
    // removed and reported like any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction hold {};
    hold.sa_handler = note_stop;
    sigemptyset(&hold.sa_mask);
    // Restarted, a call that the signal comes during goes on as if it had not come.
    hold.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (const int signal_number : stop_signals) {
        // One that the program was started with ignored (under nohup, say) stays ignored.
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        if (sigaction(signal_number, &hold, nullptr) == 0) sigaddset(&caught, signal_number);
    }
    // Blocked from the start, a stop would never be noticed.
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

void deliver_deferred_interruption() {
    const int arrived = stop_arrived;
    if (arrived == 0) return;
    // What the run has done must be on the screen or in the pipe before it ends.
    std::fflush(stdout);
    // The signal now takes its usual effect and ends the process with its own
    // status, so that a shell sees an interrupted run.
    std::signal(arrived, SIG_DFL);
    std::raise(arrived);
}

bool mark_current_directory(directory_mark* mark) {
    struct stat st;
    if (stat(".", &st) != 0) return false;
    mark->device = static_cast<std::uint64_t>(st.st_dev);
    mark->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool return_to_parent(const directory_mark& mark) {
    const int fd = open_directory("..");
    if (fd < 0) return false;
    // Looked at before it is entered, so that the wrong directory is never
    // even made current.
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == mark.device &&
                      static_cast<std::uint64_t>(st.st_ino) == mark.inode;
    const bool back = same && fchdir(fd) == 0;
    close(fd);
    return back;
}

bool name_reaches_only_itself(const char* /*name*/) {
    return true;
}

std::size_t longest_entry_name() {
    return NAME_MAX;
}

bool full_path_fits(const char* /*name*/) {
    return true;
}

listed_name name_listed_in(const WIN32_FIND_DATAA& data) {
    return {true, std::strlen(data.cFileName)};
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void begin_console_output() {}

void end_console_output() {}
