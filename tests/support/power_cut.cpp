/*
 * Turns a system call tracer's log of a run into changes to a folder tree, replays them on a model
 * of that tree and judges what a power cut at each step would leave. Log lines are parsed into
 * calls, the successful ones that touch the tree become tree_call records, and descriptors are
 * then replaced by opening numbers so the replay can follow each file. The model treats a change
 * of name as lasting at once but written bytes as lasting only once flushed. A rename made before
 * its flush therefore shows up as an empty or stale file.
 */
#include "power_cut.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "outcome.h"

namespace fs = std::filesystem;

namespace {

// ----- Reading the tracer's log -----

// A C string as the tracer writes it with -xx: every byte as \xHH, though the
// other escapes are read too.
std::string decode_escaped(const std::string& text, std::size_t& at, char end) {
    // On entry `at` must stand just past the opening mark; on return it stands just past `end`, so
    // the caller can go on reading from there.
    std::string bytes;
    while (at < text.size() && text[at] != end) {
        if (text[at] != '\\') {
            bytes += text[at++];
            continue;
        }
        const char c = text[at + 1];
        if (c == 'x') {
            // Takes exactly two hex digits after the x: \x41 gives 0x41, the letter A, and `at`
            // moves on by four.
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 4;
            continue;
        }
        // Pairs of an escape's letter and the byte it stands for. An even index is a letter, so t,
        // found at 2, gives the tab at 3. The parity test keeps a raw control byte, found at an
        // odd index, from being taken for a letter.
        const std::string simple = "n\nt\tr\rv\vf\f\\\\\"\"";
        const std::size_t which = simple.find(c);
        if (which != std::string::npos && which % 2 == 0) {
            bytes += simple[which + 1];
            at += 2;
            continue;
        }
        // An octal escape has one to three digits, so the loop stops at the third: \101 gives 1*64
        // + 0*8 + 1 = 65, the letter A, and a digit after that is ordinary text.
        std::size_t digits = 0;
        int value = 0;
        while (digits < 3 && std::isdigit(static_cast<unsigned char>(text[at + 1 + digits])) != 0) {
            value = value * 8 + (text[at + 1 + digits] - '0');
            ++digits;
        }
        if (digits == 0) throw std::runtime_error("unknown escape in: " + text.substr(0, 200));
        bytes += static_cast<char>(value);
        at += 1 + digits;
    }
    ++at;
    return bytes;
}

// One argument or result as the tracer writes it: a string, or a number or
// name with the path of the descriptor after it in angle brackets.
struct traced_value {
    // For 3</t/a> this is "3" and `path` is "/t/a"; a set of flags, having no brackets, is kept
    // here whole.
    std::string text;  // as written, up to any string or angle brackets
    std::string string;
    bool is_string = false;
    std::string path;  // from the angle brackets, if any
    bool has_path = false;
};

// A blank argument gives an empty value. A quoted one fills only `string`; anything else fills
// `text` and, if brackets follow, `path`.
traced_value read_value(const std::string& raw) {
    traced_value value;
    std::size_t at = raw.find_first_not_of(' ');
    if (at == std::string::npos) return value;
    if (raw[at] == '"') {
        ++at;
        value.is_string = true;
        value.string = decode_escaped(raw, at, '"');
        // The tracer puts dots after a string it shortened. Replaying such a write would give a
        // file the wrong bytes, so the whole reading is given up instead.
        if (raw.compare(at, 3, "...") == 0) throw std::runtime_error("a string was cut short: raise the tracer's -s");
        return value;
    }
    const std::size_t bracket = raw.find('<', at);
    value.text = raw.substr(at, bracket == std::string::npos ? std::string::npos : bracket - at);
    if (bracket != std::string::npos) {
        std::size_t inside = bracket + 1;
        value.path = decode_escaped(raw, inside, '>');
        value.has_path = true;
    }
    return value;
}

// The arguments between the call's parentheses, split at the commas that
// stand outside strings, brackets and braces.
std::vector<traced_value> split_arguments(const std::string& text) {
    std::vector<traced_value> values;
    int depth = 0;
    bool in_string = false;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character too, so that an escaped quote does not end the
                // string.
                ++at;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '(' || c == '{' || c == '[' || c == '<') {
            // Angle brackets count as nesting, so a comma in a descriptor's path does not split
            // the argument.
            ++depth;
        } else if (c == ')' || c == '}' || c == ']' || c == '>') {
            --depth;
        } else if (c == ',' && depth == 0) {
            values.push_back(read_value(text.substr(start, at - start)));
            start = at + 1;
        }
    }
    // The last argument has no comma after it. Empty parentheses, as in sync(), give no arguments
    // at all, which add_call() and add_descriptor_call() allow for.
    if (start < text.size()) values.push_back(read_value(text.substr(start)));
    return values;
}

// One finished call from the log. A negative result stands for a call that failed or never
// returned, and calls_changing_tree() drops both.
struct traced_call {
    std::string name;
    std::vector<traced_value> arguments;
    long long result = -1;
};

// Joins the halves of calls that other threads interrupted, and drops the
// tracer's own notes; each call keeps the order in which it began.
std::vector<traced_call> read_calls(const std::string& log) {
    std::vector<traced_call> calls;
    std::map<std::string, std::string> unfinished;  // by thread
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        std::string thread;
        // The first word is taken for a thread number only if it is all digits; otherwise the line
        // stays whole and is filed under the empty thread name.
        if (space != std::string::npos &&
            std::all_of(line.begin(), line.begin() + static_cast<long>(space),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            thread = line.substr(0, space);
            line = line.substr(line.find_first_not_of(' ', space));
        }
        const std::string pause = " <unfinished ...>";
        if (line.size() > pause.size() && line.compare(line.size() - pause.size(), pause.size(), pause) == 0) {
            // Keeps the first half without its mark. A thread is inside one call at a time, so one
            // slot for each thread is enough.
            unfinished[thread] = line.substr(0, line.size() - pause.size());
            continue;
        }
        if (line.rfind("<... ", 0) == 0) {
            const std::size_t resumed = line.find(" resumed>");
            if (resumed == std::string::npos) continue;
            // The 9 is the length of " resumed>". What follows it is the rest of the arguments and
            // the result, so the two halves join into one ordinary line.
            line = unfinished[thread] + line.substr(resumed + 9);
            unfinished.erase(thread);
        }
        const std::size_t open = line.find('(');
        // Searches from the end, so that the same characters earlier in the line are not taken for
        // the result. Lines without this shape, such as notes on signals and exits, are passed
        // over.
        const std::size_t equals = line.rfind(") = ");
        if (open == std::string::npos || equals == std::string::npos || open > equals) continue;
        traced_call call;
        call.name = line.substr(0, open);
        if (call.name.empty() || !std::all_of(call.name.begin(), call.name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
            })) {
            continue;
        }
        call.arguments = split_arguments(line.substr(open + 1, equals - open - 1));
        const std::string result = line.substr(equals + 4);
        // A question mark means that the call never returned. Base 0 reads decimal and 0x results
        // alike, and the number ends where other text begins: "3</t/a>" gives 3, "-1 ENOENT" gives
        // -1.
        call.result = result.rfind('?', 0) == 0 ? -1 : std::stoll(result, nullptr, 0);
        calls.push_back(std::move(call));
    }
    return calls;
}

// ----- From calls to changes of the tree -----

class tree_paths {
  public:
    explicit tree_paths(std::string root) : root_(std::move(root)), current_(root_) {}

    // The current folder, whenever the tracer shows it.
    void note(const traced_value& value) {
        // The tracer shows the current folder's path after AT_FDCWD, which corrects whatever had
        // been worked out from chdir calls before.
        if (value.has_path && value.text == "AT_FDCWD") current_ = value.path;
    }
    void change_folder(const std::string& absolute) { current_ = absolute; }

    // `name` relative to the folder `at` (AT_FDCWD or a descriptor with its
    // path), made absolute.
    [[nodiscard]] std::string absolute(const std::string& name, const traced_value* at = nullptr) const {
        // The path is tidied as text alone, without looking at the disk, since the tree may have
        // changed since the run: "../b" in "/t/a" becomes "/t/b".
        if (!name.empty() && name[0] == '/') return fs::path(name).lexically_normal().string();
        const std::string base = at != nullptr && at->has_path ? at->path : current_;
        return (fs::path(base) / name).lexically_normal().string();
    }

    // The path below the root, or "" when it lies outside the tree.
    [[nodiscard]] std::string in_tree(const std::string& absolute_path) const {
        // The slash is part of the comparison, so with the root "/t/root" neither "/t/root2/a" nor
        // the root itself counts as inside. The root must be given absolute and without a slash at
        // its end.
        if (absolute_path.compare(0, root_.size() + 1, root_ + "/") != 0) return "";
        return absolute_path.substr(root_.size() + 1);
    }

  private:
    std::string root_;
    std::string current_;
};

// Gives -1 for a value that does not begin with a digit, such as AT_FDCWD, which number_openings()
// then leaves alone.
int descriptor(const traced_value& value) {
    return value.text.empty() || std::isdigit(static_cast<unsigned char>(value.text[0])) == 0 ? -1
                                                                                              : std::stoi(value.text);
}

// The two paths of a move or a link, absolute, and its flags.
struct path_pair {
    std::string old_path;
    std::string new_path;
    std::string flags;
};

// The "at" forms put a folder before each name, so the names are arguments 1 and 3 and the flags,
// where there are any, argument 4. Too few arguments make at() throw rather than yield a wrong
// path.
path_pair pair_of(const traced_call& call, tree_paths& paths) {
    const auto& a = call.arguments;
    const bool at_form = call.name == "renameat" || call.name == "renameat2" || call.name == "linkat";
    if (!at_form) return {paths.absolute(a.at(0).string), paths.absolute(a.at(1).string), ""};
    // Must come before the paths are made absolute, as it may change the current folder that they
    // are resolved against.
    for (const traced_value& value : a) paths.note(value);
    return {paths.absolute(a.at(1).string, &a.at(0)), paths.absolute(a.at(3).string, &a.at(2)),
            a.size() > 4 ? a.at(4).text : ""};
}

// Openings outside the tree are left out, so later calls on their descriptors find no opening and
// become -1 in number_openings().
void add_open(const traced_call& call, tree_paths& paths, std::vector<tree_call>& calls) {
    const bool at_form = call.name == "openat";
    const auto& a = call.arguments;
    if (at_form) paths.note(a.at(0));
    const std::string path = paths.in_tree(paths.absolute(a.at(at_form ? 1 : 0).string, at_form ? &a.at(0) : nullptr));
    if (path.empty()) return;
    const std::string flags = a.at(at_form ? 2 : 1).text;
    tree_call opened{tree_call::open, path, "", static_cast<int>(call.result), -1, "", call.name};
    // A create that found the name taken opens what is there; the replay tells.
    if (flags.find("O_CREAT") != std::string::npos) {
        // Comes before the open, because the replay's open gives a descriptor only to a name that
        // the model already knows.
        calls.push_back({tree_call::create, path, "", -1, -1, "", call.name});
    }
    calls.push_back(opened);
    // Comes after the open, because the truncation reaches the file through the descriptor that
    // the open sets up.
    if (flags.find("O_TRUNC") != std::string::npos) {
        calls.push_back({tree_call::truncate, path, "", opened.fd, 0, "", call.name});
    }
}

// A call on an open descriptor: closing, writing, cutting or flushing it.
void add_descriptor_call(const traced_call& call, const tree_paths& paths, std::vector<tree_call>& calls) {
    const std::string& name = call.name;
    const auto& a = call.arguments;
    if (a.empty()) return;
    if (name == "close") {
        calls.push_back({tree_call::close, "", "", descriptor(a[0]), -1, "", name});
    } else if ((name == "write" || name == "pwrite64") && a.size() >= 2) {
        // An offset of -1 marks a plain write, which goes to the opening's own position; pwrite64
        // names its place in its fourth argument.
        const long long offset = name == "pwrite64" ? std::stoll(a.at(3).text) : -1;
        // Keeps only the bytes that the call reports as written: a write of 100 bytes that
        // returned 60 adds the first 60.
        calls.push_back({tree_call::write, "", "", descriptor(a[0]), offset,
                         a[1].string.substr(0, static_cast<std::size_t>(call.result)), name});
    } else if (name == "ftruncate" && a.size() >= 2) {
        calls.push_back({tree_call::truncate, "", "", descriptor(a[0]), std::stoll(a[1].text), "", name});
    } else if (name == "fsync" || name == "fdatasync") {
        calls.push_back({tree_call::flush, paths.in_tree(a[0].path), "", descriptor(a[0]), -1, "", name});
    } else if (name == "syncfs") {
        // Taken as flushing every file in the model, just as sync is.
        calls.push_back({tree_call::flush_all, "", "", -1, -1, "", name});
    }
}

// A call that gives a file a further name or moves one.
void add_move(const traced_call& call, tree_paths& paths, std::vector<tree_call>& calls) {
    const path_pair p = pair_of(call, paths);
    const std::string from = paths.in_tree(p.old_path);
    const std::string to = paths.in_tree(p.new_path);
    // The model has names only for what lies below the root, so a move or link is recorded only
    // when both its ends do.
    if (from.empty() || to.empty()) return;
    // The prefix covers both link and linkat. Of the moves, only one flagged RENAME_EXCHANGE keeps
    // both names.
    const tree_call::kind_t kind = call.name.rfind("link", 0) == 0                        ? tree_call::link
                                   : p.flags.find("RENAME_EXCHANGE") != std::string::npos ? tree_call::exchange
                                                                                          : tree_call::rename;
    calls.push_back({kind, from, to, -1, -1, "", call.name});
}

// A call that makes or gives up one name: unlink, rmdir, mkdir and their "at" forms.
void add_one_name_call(const traced_call& call, tree_paths& paths, std::vector<tree_call>& calls) {
    const std::string& name = call.name;
    const auto& a = call.arguments;
    // Among the five names that add_call() sends here, only unlinkat and mkdirat end in t. A
    // further call added there must fit this test.
    const bool at_form = name.back() == 't';
    if (at_form) paths.note(a.at(0));
    const std::string path = paths.in_tree(paths.absolute(a.at(at_form ? 1 : 0).string, at_form ? a.data() : nullptr));
    if (path.empty()) return;
    // unlinkat removes either a file or a folder, and only its flags tell which.
    const bool folder = name == "rmdir" ||
                        (name == "unlinkat" && a.at(2).text.find("AT_REMOVEDIR") != std::string::npos);
    const tree_call::kind_t kind = name.rfind("mkdir", 0) == 0 ? tree_call::make_folder
                                   : folder                    ? tree_call::remove_folder
                                                               : tree_call::remove;
    calls.push_back({kind, path, "", -1, -1, "", name});
}

void add_call(const traced_call& call, tree_paths& paths, std::vector<tree_call>& calls) {
    const std::string& name = call.name;
    const auto& a = call.arguments;
    const auto one_of = [&](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
    };
    if (one_of({"openat", "open", "creat"})) {
        add_open(call, paths, calls);
    } else if (name == "fchdir" && !a.empty() && a[0].has_path) {
        paths.change_folder(a[0].path);
    } else if (name == "chdir" && !a.empty()) {
        // A relative folder is resolved against the folder current until now, so successive chdir
        // calls add up.
        paths.change_folder(paths.absolute(a[0].string));
    } else if (name == "sync") {
        // Handled here because sync has no arguments, and add_descriptor_call() returns at once
        // for a call without any.
        calls.push_back({tree_call::flush_all, "", "", -1, -1, "", name});
    } else if (one_of({"rename", "renameat", "renameat2", "link", "linkat"})) {
        add_move(call, paths, calls);
    } else if (one_of({"unlink", "unlinkat", "rmdir", "mkdir", "mkdirat"})) {
        add_one_name_call(call, paths, calls);
    } else {
        add_descriptor_call(call, paths, calls);
    }
}

}  // namespace

// The four kinds left out change no name and no flushed bytes. A cut before one of them would
// leave the same state as a cut before the next call that counts.
bool is_cut_point(const tree_call& call) {
    return call.kind != tree_call::open && call.kind != tree_call::close && call.kind != tree_call::write &&
           call.kind != tree_call::truncate;
}

namespace {

// Gives each opening of a file a number of its own in place of its
// descriptor, which a later opening may reuse; -1 for a descriptor that
// stands for nothing in the tree.
void number_openings(std::vector<tree_call>& calls) {
    std::map<int, int> opening_of;
    int openings = 0;
    for (tree_call& call : calls) {
        if (call.kind == tree_call::open) {
            // If descriptor 3 is opened for one file, closed and opened again for another, the
            // calls on it carry 1 the first time and 2 the second.
            call.fd = opening_of[call.fd] = ++openings;
            continue;
        }
        if (call.fd < 0) continue;
        const auto found = opening_of.find(call.fd);
        const int opening = found == opening_of.end() ? -1 : found->second;
        // Forgetting the descriptor at its close matters when the system gives the same number to
        // a file outside the tree: writes to that file must not land in the closed one.
        if (call.kind == tree_call::close && found != opening_of.end()) opening_of.erase(found);
        call.fd = opening;
    }
}

}  // namespace

std::vector<tree_call> calls_changing_tree(const std::string& log, const std::string& root) {
    std::vector<tree_call> calls;
    tree_paths paths(root);
    for (const traced_call& call : read_calls(log)) {
        // Only what happened changed anything; a failed call, injected or not, changed nothing.
        if (call.result < 0) continue;
        add_call(call, paths, calls);
    }
    // Needs the complete list in order, since what a descriptor stands for depends on the openings
    // and closes before it.
    number_openings(calls);
    return calls;
}

// Replayed without flushes, no file's bytes on disk ever change: files from `before` keep their
// first bytes and files created during the run stay empty.
std::vector<tree_call> without_flushes(const std::vector<tree_call>& calls) {
    std::vector<tree_call> kept;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(kept), [](const tree_call& call) {
        return call.kind != tree_call::flush && call.kind != tree_call::flush_all;
    });
    return kept;
}

// Turns write, flush, close, rename into write, rename, flush, close, so that a cut just after the
// rename finds the new name without its bytes. Expects the opening numbers of
// calls_changing_tree(), by which a close is matched to its flush.
std::vector<tree_call> with_flushes_after_the_next_rename(const std::vector<tree_call>& calls) {
    std::vector<tree_call> moved;
    std::vector<tree_call> held_back;
    for (const tree_call& call : calls) {
        // A flush names its file by descriptor, so the close is held back with it.
        const bool closes_held = call.kind == tree_call::close &&
                                 std::any_of(held_back.begin(), held_back.end(),
                                             [&](const tree_call& flush) { return flush.fd == call.fd; });
        if (call.kind == tree_call::flush || call.kind == tree_call::flush_all || closes_held) {
            held_back.push_back(call);
            continue;
        }
        moved.push_back(call);
        if (call.kind != tree_call::rename && call.kind != tree_call::exchange) continue;
        moved.insert(moved.end(), held_back.begin(), held_back.end());
        held_back.clear();
    }
    // Flushes with no rename after them go to the end, so that none is lost.
    moved.insert(moved.end(), held_back.begin(), held_back.end());
    return moved;
}

namespace {

// ----- The model of the tree -----

struct file_data {
    std::string live;     // what the running system shows
    std::string on_disk;  // what a power cut leaves: the bytes as of its last flush
};

// `file` is an index into tree_model::files, not a name, so an opening stays with its file when
// that is renamed or removed. Plain writes alone move `position`.
struct open_file {
    int file;
    long long position;
};

// Names point to files by index, so hard links are two names with one index. Files are never taken
// out of the vector, even when their last name goes, which keeps the indexes in `names` and
// `descriptors` valid.
struct tree_model {
    std::vector<file_data> files;
    std::map<std::string, int> names;
    std::set<std::string> folders;
    std::map<int, open_file> descriptors;
    std::set<std::string> other_entries;  // links, FIFOs and the like, as they were

    void apply(const tree_call& call);
};

void tree_model::apply(const tree_call& call) {
    switch (call.kind) {
    case tree_call::create:
        // A name already taken keeps its file and bytes. A new one is empty both live and on disk
        // until it is written and flushed.
        if (names.count(call.path) == 0) {
            names[call.path] = static_cast<int>(files.size());
            files.push_back({});
        }
        break;
    case tree_call::link:
        // Both names now share one file, so a write or flush through either shows under both. at()
        // throws if the source is not a known file.
        names[call.target] = names.at(call.path);
        break;
    case tree_call::rename:
        // Renaming one hard link onto another of the same file does nothing by the POSIX rule, and
        // both names stay. Without this test the old name would vanish from the model.
        if (names.count(call.target) != 0 && names[call.target] == names.at(call.path)) break;
        names[call.target] = names.at(call.path);
        names.erase(call.path);
        break;
    case tree_call::exchange:
        std::swap(names.at(call.path), names.at(call.target));
        break;
    case tree_call::remove:
        // Only the name goes; the bytes live on under other links and open descriptors.
        names.erase(call.path);
        break;
    case tree_call::make_folder:
        folders.insert(call.path);
        break;
    case tree_call::remove_folder:
        folders.erase(call.path);
        break;
    case tree_call::open: {
        const auto found = names.find(call.path);
        // Folders are not in `names`, so opening one gives no descriptor, and a later flush of it
        // changes nothing here.
        if (found != names.end()) descriptors[call.fd] = {found->second, 0};
        break;
    }
    case tree_call::close:
        descriptors.erase(call.fd);
        break;
    case tree_call::write: {
        const auto found = descriptors.find(call.fd);
        if (found == descriptors.end()) break;
        std::string& data = files[static_cast<std::size_t>(found->second.file)].live;
        const auto at = static_cast<std::size_t>(call.offset >= 0 ? call.offset : found->second.position);
        // Writing past the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte file
        // make it 7 long, with zeros at 3 and 4.
        if (data.size() < at + call.bytes.size()) data.resize(at + call.bytes.size());
        data.replace(at, call.bytes.size(), call.bytes);
        if (call.offset < 0)
            found->second.position = static_cast<long long>(at) + static_cast<long long>(call.bytes.size());
        break;
    }
    case tree_call::truncate: {
        const auto found = descriptors.find(call.fd);
        // `offset` carries the new length here. Only the live bytes change; the old ones stay on
        // disk until a flush.
        if (found != descriptors.end())
            files[static_cast<std::size_t>(found->second.file)].live.resize(static_cast<std::size_t>(call.offset));
        break;
    }
    case tree_call::flush: {
        const auto found = descriptors.find(call.fd);
        if (found == descriptors.end()) break;
        file_data& file = files[static_cast<std::size_t>(found->second.file)];
        // Copies the whole file as it is now, so bytes written through other openings of the same
        // file are flushed too.
        file.on_disk = file.live;
        break;
    }
    case tree_call::flush_all:
        for (file_data& file : files) file.on_disk = file.live;
        break;
    }
}

tree_model model_of(const tree& before) {
    tree_model model;
    for (const auto& [path, entry] : before) {
        if (entry == dir_entry()) {
            model.folders.insert(path);
        } else if (entry.rfind("file ", 0) == 0) {
            model.names[path] = static_cast<int>(model.files.size());
            // The bytes follow the five characters of "file ". They start out both live and on
            // disk, as though flushed before the run began.
            model.files.push_back({entry.substr(5), entry.substr(5)});
        } else {
            model.other_entries.insert(path);
        }
    }
    return model;
}

// What a power cut now would leave under each name.
std::map<std::string, std::string> on_disk(const tree_model& model) {
    std::map<std::string, std::string> left;
    for (const auto& [path, file] : model.names) left[path] = model.files[static_cast<std::size_t>(file)].on_disk;
    return left;
}

std::string in_folder_of(const std::string& path, const std::string& name) {
    // A file at the top of the tree has no parent folder, and joining with a slash would give
    // "/name", which matches no path in the model.
    const std::string folder = fs::path(path).parent_path().string();
    return folder.empty() ? name : folder + "/" + name;
}

bool holds(const std::map<std::string, std::string>& left, const std::string& path, const std::string& bytes) {
    // A missing name is not the same as an empty file: it holds nothing, not even "".
    const auto found = left.find(path);
    return found != left.end() && found->second == bytes;
}

// Whether the photo at `path` is in the renames' window: its name missing or
// empty, its original under the backup name and its copy whole on disk.
bool in_renames_window(const std::map<std::string, std::string>& left, const std::string& path,
                       const std::string& original, const std::string& repaired) {
    const std::string name = fs::path(path).filename().string();
    const auto found = left.find(path);
    return (found == left.end() || found->second.empty()) &&
           holds(left, in_folder_of(path, backup_name(name)), original) &&
           holds(left, in_folder_of(path, copy_name(name)), repaired);
}

// Judges the state a power cut now would leave; says what is wrong in `problem`.
verdict judge_state(const tree& before, const tree_model& model, bool renames_window, std::string& problem) {
    const std::map<std::string, std::string> left = on_disk(model);
    // The original may have moved to another name, so the search for it goes by bytes and not by
    // path.
    std::multiset<std::string> held_bytes;
    for (const auto& [path, bytes] : left) held_bytes.insert(bytes);
    verdict result = verdict::held;
    for (const auto& [path, entry] : before) {
        if (entry.rfind("file ", 0) != 0) continue;
        const std::string original = entry.substr(5);
        const std::string repaired = repaired_bytes(original);
        // Comes before the test of the name itself, because a file that holds its whole repair
        // would pass that test even with its original gone.
        if (held_bytes.count(original) == 0) {
            problem = "the original bytes of " + path + " are under no name";
            return verdict::unsafe;
        }
        // An empty `repaired` means there is nothing to cut, so it must not match here; otherwise
        // a file that had lost its bytes would pass as repaired.
        if (holds(left, path, original) || (!repaired.empty() && holds(left, path, repaired))) continue;
        if (renames_window && !repaired.empty() && in_renames_window(left, path, original, repaired)) {
            // Goes on to the remaining files, since one of them may still make the whole state
            // unsafe, which outweighs this.
            result = verdict::in_window;
            continue;
        }
        const auto found = left.find(path);
        problem = path + (found == left.end() ? " is missing"
                                              : " holds " + std::to_string(found->second.size()) +
                                                    " bytes that are neither its own nor its whole repair");
        return verdict::unsafe;
    }
    return result;
}

// Built from the live bytes, so it shows the tree as the running system saw it, whether or not
// anything was flushed.
tree live_tree(const tree_model& model) {
    tree live;
    for (const std::string& folder : model.folders) live[folder] = dir_entry();
    for (const auto& [path, file] : model.names)
        live[path] = file_entry(model.files[static_cast<std::size_t>(file)].live);
    return live;
}

}  // namespace

// Tries a cut before each call that counts and one after the last: create, open, write, flush,
// close, rename gives 4 states, before the create, the flush and the rename and at the end.
power_cut_figures judge_power_cuts(const tree& before, const std::vector<tree_call>& calls, bool renames_window) {
    power_cut_figures figures;
    tree_model model = model_of(before);
    const auto cut_here = [&](const std::string& where) {
        std::string problem;
        const verdict v = judge_state(before, model, renames_window, problem);
        ++figures.states;
        if (v == verdict::held) ++figures.held;
        if (v == verdict::in_window) ++figures.in_window;
        if (v != verdict::unsafe) return;
        ++figures.unsafe;
        // Only the first five problems are described, while `unsafe` goes on counting them all.
        if (figures.problems.size() < 5) figures.problems.push_back("cut before " + where + ": " + problem);
    };
    for (const tree_call& call : calls) {
        // Judges before applying the call, so the state is the one that the calls before it left.
        if (is_cut_point(call))
            cut_here(call.system_call + " " + call.path + (call.target.empty() ? "" : " " + call.target));
        model.apply(call);
    }
    cut_here("the end");
    figures.live_end = live_tree(model);
    // The replay never touches these entries, so they are carried over as they stood in `before`.
    for (const std::string& path : model.other_entries) figures.live_end[path] = before.at(path);
    return figures;
}
