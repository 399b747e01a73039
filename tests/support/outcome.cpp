#include "outcome.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "jpeg.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

void put(const std::string& root, const std::string& path, const std::string& bytes) {
    fs::create_directories((fs::path(root) / path).parent_path());
    write_file((fs::path(root) / path).string(), bytes);
}

std::string base_name(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string folder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "" : parent + "/";
}

bool ends_in_jpg_any_case(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".jpg";
}

// Whether the walk hands the file at `path` to the repair.
bool walked_candidate(const std::string& path) {
    for (const fs::path& part : fs::path(path).parent_path()) {
        if (part.string()[0] == '.') return false;
    }
    return ends_in_jpg_any_case(base_name(path));
}

// Whether the program may change the file at `path` that held `bytes`.
bool repairable(const std::string& path, const std::string& bytes) {
    const std::string name = base_name(path);
    return walked_candidate(path) && name.find(".jpg") != std::string::npos && name.size() + 8 <= 255 &&
           !repaired_bytes(bytes).empty();
}

std::string bytes_of(const tree& t, const std::string& path) {
    const auto found = t.find(path);
    if (found == t.end()) return "";
    return found->second.rfind("file ", 0) == 0 ? found->second.substr(5) : "";
}

bool holds(const tree& t, const std::string& path, const std::string& bytes) {
    const auto found = t.find(path);
    return found != t.end() && found->second == file_entry(bytes);
}

// Every line that the program may print about anything in `before`.
std::set<std::string> documented_lines(const tree& before) {
    std::set<std::string> lines;
    for (const auto& [path, kind] : before) {
        const std::string name = base_name(path);
        if (kind == dir_entry()) {
            lines.insert("Unable to enter directory, skipping " + name + "\n");
            lines.insert("Unable to leave directory " + name + ", stopping\n");
            continue;
        }
        const std::string copy = copy_name(name);
        const std::string backup = backup_name(name);
        for (const char* skip :
             {"Unable to find extension, skipping ", "Unable to allocate memory, skipping ",
              "Unable to open file, skipping ", "Unable to handle a file of 4 GiB or more, skipping "}) {
            lines.insert(skip + name + "\n");
        }
        // Names are built and the copy made only for a file with something to cut.
        if (repaired_bytes(bytes_of(before, path)).empty()) continue;
        lines.insert("Unable to build backup name, skipping " + name + "\n");
        lines.insert("Unable to create file " + copy + ", skipping: " + name + "\n");
        lines.insert("Unable to write file " + copy + ", skipping: " + name + "\n");
        lines.insert(name + " => " + backup + " failed.\n");
        lines.insert(copy + " => " + name + " failed.\n");
        lines.insert(backup + " => " + name + " failed.\n");
    }
    return lines;
}

// The output's lines after the banner, and its dots; false if anything else is there.
bool split_output(const std::string& out, const std::set<std::string>& allowed, std::vector<std::string>& lines,
                  std::size_t& dots, std::string& stray) {
    if (out.compare(0, banner.size(), banner) != 0) {
        stray = out.substr(0, 80);
        return false;
    }
    for (std::size_t at = banner.size(); at < out.size();) {
        if (out[at] == '.') {
            ++dots;
            ++at;
            continue;
        }
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (allowed.count(line) == 0) {
            stray = line;
            return false;
        }
        lines.push_back(line);
        at += line.size();
    }
    return true;
}

bool mentions(const std::vector<std::string>& lines, const std::string& name) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(name) != std::string::npos; });
}

}  // namespace

std::string repaired_bytes(const std::string& bytes) {
    const std::size_t at = bytes.find(jfif_signature());
    return at == std::string::npos || at == 0 ? "" : bytes.substr(at);
}

std::string scratch_kind() {
    const char* kind = std::getenv("KORVEL_TEST_FILE_SYSTEM");
    return kind != nullptr ? kind : "";
}

bool scratch_has_only_plain_renames() {
    return scratch_kind() == "exfat";
}

std::string copy_name(const std::string& name) {
    const std::size_t split = name.find(".jpg");
    return split == std::string::npos ? "" : name.substr(0, split) + "_fixed" + name.substr(split);
}

std::string backup_name(const std::string& name) {
    return name + "_old.jpg";
}

void make_fault_scenario(const std::string& root) {
    const std::string image = fake_jfif(300);
    put(root, "damaged.jpg", junk(37) + image);
    put(root, "sound.jpg", image);
    put(root, "camera.jpg", junk(400, 3));  // no header anywhere
    put(root, "empty.jpg", "");
    put(root, "IMG_0001.JPG", junk(12) + image);  // no exact ".jpg"
    put(root, "taken.jpg", junk(5) + image);
    put(root, "taken.jpg_old.jpg", "an older backup");
    put(root, std::string(244, 'n') + ".jpg", junk(9) + image);  // no room for "_old.jpg"
    put(root, "notes.txt", junk(37) + image);
    // Larger than the C library serves from its heap, so it is mapped apart.
    put(root, "big.jpg", junk(1000, 5) + fake_jfif(std::size_t{300} * 1024));
    put(root, "album/beach.jpg", junk(3, 9) + image + image);
    put(root, "album/hotel.jpg", image);
    put(root, "album/day two/sunset.jpg", junk(64, 11) + image);
    put(root, "album/day two/short.jpg", "tiny");
    put(root, ".cache/thumb.jpg", junk(37) + image);
}

void make_large_scenario(const std::string& root, int damaged) {
    const std::string image = fake_jfif(std::size_t{20} * 1024);
    for (int i = 0; i < damaged; ++i) {
        const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "2026/" : "2026/summer/";
        put(root, folder + "photo" + std::to_string(i) + ".jpg", junk(37 + static_cast<std::size_t>(i)) + image);
        if (i % 4 == 0) put(root, folder + "sound" + std::to_string(i) + ".jpg", image);
    }
}

scenario_folder::scenario_folder(int damaged) : folder(make_temporary_folder()), root(folder + "/tree") {
    fs::create_directory(root);
    if (damaged == 0) {
        make_fault_scenario(root);
    } else {
        make_large_scenario(root, damaged);
    }
}

scenario_folder::~scenario_folder() {
    remove_folder(folder);
}

tree settled_snapshot(const std::string& root) {
    const auto hidden_left = [&] {
        std::error_code error;  // the names go while they are listed
        for (fs::recursive_directory_iterator at(root, error), end; !error && at != end; at.increment(error)) {
            if (at->path().filename().string().rfind(".fuse_hidden", 0) == 0) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hidden_left() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return snapshot(root);
}

std::vector<std::string> repaired_files(const tree& before, const tree& after) {
    std::vector<std::string> result;
    for (const auto& [path, kind] : before) {
        const std::string bytes = bytes_of(before, path);
        if (kind == file_entry(bytes) && repairable(path, bytes) && holds(after, path, repaired_bytes(bytes))) {
            result.push_back(path);
        }
    }
    return result;
}

namespace {

// What every rule may look at: the trees, the output's message lines, and how the run may have ended.
struct run_view {
    const tree& before;
    const tree& after;
    const judgement& how;
    std::vector<std::string> lines{};
    bool output_known = false;
    bool strays_allowed = false;
};

// What the rules have found so far.
struct findings {
    std::vector<std::string> problems;
    std::set<std::string> accounted;  // entries of `after` that the rules explain
    std::size_t copies_written = 0;   // complete repaired copies, each worth a dot
};

// One candidate of `before`, and the names its repair may leave.
struct file_view {
    std::string path;
    std::string bytes;
    std::string repaired;  // "" when there is nothing to cut
    std::string backup;
    std::string second_backup;
    std::string copy;
};

file_view view_of(const std::string& path, const std::string& bytes) {
    const std::string folder = folder_of(path);
    const std::string name = base_name(path);
    const std::string backup = folder + backup_name(name);
    return {path,
            bytes,
            repairable(path, bytes) ? repaired_bytes(bytes) : "",
            backup,
            backup_name(backup),
            folder + copy_name(name)};
}

// Judges what the file's own name and backup name hold; true when the name was
// left empty and a message says so.
bool judge_name(const run_view& v, const file_view& file, findings& f) {
    const bool original_kept = holds(v.after, file.path, file.bytes) || holds(v.after, file.backup, file.bytes) ||
                               (v.how.reruns && holds(v.after, file.second_backup, file.bytes));
    if (!original_kept) f.problems.push_back(file.path + ": its original bytes are lost");
    // A later run repairs the backup in its turn.
    const bool backed_up = holds(v.after, file.backup, file.bytes) ||
                           (v.how.reruns && holds(v.after, file.second_backup, file.bytes));
    const bool placeholder_left = v.how.killed_between_moves && v.how.end == run_end::killed &&
                                  !file.repaired.empty() &&
                                  (v.after.count(file.path) == 0 || holds(v.after, file.path, "")) && backed_up &&
                                  holds(v.after, file.copy, file.repaired);
    const bool name_sound = holds(v.after, file.path, file.bytes) ||
                            (!file.repaired.empty() && holds(v.after, file.path, file.repaired)) || placeholder_left;
    // Without hard links, two renames put the copy in place; if the copy
    // cannot take the name and the backup cannot move back either, the
    // name is left empty, and that is said.
    const std::string moved_back = backup_name(base_name(file.path)) + " => " + base_name(file.path) + " failed.\n";
    const bool told_name_empty = v.after.count(file.path) == 0 && holds(v.after, file.backup, file.bytes) &&
                                 holds(v.after, file.copy, file.repaired) &&
                                 std::find(v.lines.begin(), v.lines.end(), moved_back) != v.lines.end();
    if (!name_sound && !told_name_empty) {
        f.problems.push_back(file.path + ": its name holds neither its own nor its repaired bytes");
    }
    return told_name_empty;
}

// Judges the backups that a repaired file's run made.
void judge_backups(const run_view& v, const file_view& file, findings& f) {
    const bool repaired_now = holds(v.after, file.path, file.repaired) && !holds(v.before, file.path, file.repaired);
    if (repaired_now) ++f.copies_written;
    if (v.before.count(file.backup) == 0 && v.after.count(file.backup) != 0) {
        f.accounted.insert(file.backup);
        const bool placeholder_left = v.how.killed_between_moves && v.how.end == run_end::killed &&
                                      holds(v.after, file.backup, "") && holds(v.after, file.path, file.bytes);
        const bool backup_sound = holds(v.after, file.backup, file.bytes) ||
                                  (v.how.reruns && holds(v.after, file.backup, file.repaired)) || placeholder_left;
        if (!backup_sound) f.problems.push_back(file.backup + ": a backup that is not the original");
        // A backup name that could not be given up again, said so, is a second
        // name of the original, which its own name still holds.
        const std::string kept = base_name(file.backup) + " => " + base_name(file.path) + " failed.\n";
        const bool told_kept = holds(v.after, file.path, file.bytes) &&
                               std::find(v.lines.begin(), v.lines.end(), kept) != v.lines.end();
        if (!repaired_now && !v.strays_allowed && !told_kept) {
            f.problems.push_back(file.backup + ": a backup without its repaired file");
        }
    } else if (repaired_now) {
        f.problems.push_back(file.path + ": repaired, but no backup was made");
    }
    if (v.how.reruns && v.before.count(file.second_backup) == 0 && v.after.count(file.second_backup) != 0) {
        f.accounted.insert(file.second_backup);
        if (!holds(v.after, file.second_backup, file.bytes)) {
            f.problems.push_back(file.second_backup + ": not the original");
        }
    }
}

// Judges a repaired copy that did not take the file's name.
void judge_left_copy(const run_view& v, const file_view& file, const std::string& leftover, findings& f) {
    f.accounted.insert(leftover);
    const std::string left = bytes_of(v.after, leftover);
    const bool complete = left == file.repaired;
    // Where the copy took the name by an exchange, the copy's name holds the
    // damaged file until it is removed from it: a failed removal or a kill
    // leaves it there, a third name of the original beside the backup.
    const bool spare_name = v.strays_allowed && leftover == file.copy && left == file.bytes &&
                            holds(v.after, file.path, file.repaired) && holds(v.after, file.backup, file.bytes);
    // "x_fixed.jpg_old.jpg" is the copy name of x.jpg_old.jpg and the backup
    // name of x_fixed.jpg too: holding that file's bytes, it is its backup,
    // and so it is where a later run repaired such a spare name.
    const std::string suffix = backup_name("");
    const bool others_backup = leftover.size() > suffix.size() &&
                               leftover.compare(leftover.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                               holds(v.before, leftover.substr(0, leftover.size() - suffix.size()), left);
    const bool spare_names_backup = v.strays_allowed && v.how.reruns && leftover == backup_name(file.copy) &&
                                    left == file.bytes && holds(v.after, file.copy, file.repaired);
    if (spare_name || others_backup || spare_names_backup) return;
    if (v.after.at(leftover) != file_entry(left) || file.repaired.compare(0, left.size(), left) != 0) {
        f.problems.push_back(leftover + ": a copy that is not a part of the repaired bytes");
    } else if (complete && (!v.output_known || mentions(v.lines, base_name(leftover) + " => "))) {
        // It could not take the name, and a message says so (unless the
        // output itself was lost).
        if (v.output_known) ++f.copies_written;
    } else if (v.how.end == run_end::interrupted) {
        f.problems.push_back(leftover + ": a repaired copy left without its file taking it");
    } else if (!v.strays_allowed) {
        f.problems.push_back(leftover + ": a repaired copy left behind");
    }
}

// Judges everything that the run may have made of one entry of `before`.
void judge_entry(const run_view& v, const std::string& path, const std::string& kind, findings& f) {
    f.accounted.insert(path);
    const std::string bytes = bytes_of(v.before, path);
    if (kind != file_entry(bytes)) {
        if (v.after.count(path) == 0 || v.after.at(path) != kind) f.problems.push_back(path + ": changed or gone");
        return;
    }
    const file_view file = view_of(path, bytes);
    const bool told_name_empty = judge_name(v, file, f);
    if (file.repaired.empty()) return;
    if (told_name_empty) {
        f.accounted.insert(file.backup);
        f.accounted.insert(file.copy);
        ++f.copies_written;
        return;
    }
    judge_backups(v, file, f);
    const std::string backups_copy = folder_of(file.backup) + copy_name(base_name(file.backup));
    for (const std::string& leftover : {file.copy, backups_copy}) {
        if (v.before.count(leftover) != 0 || v.after.count(leftover) == 0) continue;
        if (leftover != file.copy && !v.how.reruns) continue;
        judge_left_copy(v, file, leftover, f);
    }
}

}  // namespace

std::vector<std::string> problems_after_run(const tree& before, const tree& after, const std::string& out,
                                            const judgement& how) {
    run_view v{before, after, how};
    v.output_known = how.judge_output && how.end != run_end::killed;
    // Only a kill, or a failed removal, can part a backup or a copy from its file.
    v.strays_allowed = how.end == run_end::killed || how.deletions_may_fail;
    findings f;
    std::size_t dots = 0;
    std::string stray;
    if (v.output_known && !split_output(out, documented_lines(before), v.lines, dots, stray)) {
        f.problems.push_back("undocumented output: \"" + stray + "\"");
    }
    for (const auto& [path, kind] : before) judge_entry(v, path, kind, f);
    for (const auto& [path, kind] : after) {
        if (f.accounted.count(path) == 0) f.problems.push_back(path + ": new, and not a backup or a copy");
    }
    if (v.output_known && stray.empty() && !how.reruns && dots != f.copies_written) {
        f.problems.push_back(std::to_string(dots) + " dots for " + std::to_string(f.copies_written) +
                             " repaired copies written");
    }
    return f.problems;
}
