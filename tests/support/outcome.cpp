#include "outcome.h"

#include <algorithm>
#include <filesystem>
#include <set>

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
        for (const char* skip : {"Unable to find extension, skipping ", "Unable to allocate memory, skipping ",
                                 "Unable to open file, skipping ", "Unable to build backup name, skipping ",
                                 "Unable to handle a file of 4 GiB or more, skipping "}) {
            lines.insert(skip + name + "\n");
        }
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

// NOLINTNEXTLINE(readability-function-cognitive-complexity): each rule needs the state of the ones before it
std::vector<std::string> problems_after_run(const tree& before, const tree& after, const std::string& out,
                                            const judgement& how) {
    const run_end end = how.end;
    const bool reruns = how.reruns;
    std::vector<std::string> problems;
    std::vector<std::string> lines;
    std::size_t dots = 0;
    std::string stray;
    const bool output_known = how.judge_output && end != run_end::killed;
    // Only a kill, or a failed removal, can part a backup or a copy from its file.
    const bool strays_allowed = end == run_end::killed || how.deletions_may_fail;
    if (output_known && !split_output(out, documented_lines(before), lines, dots, stray)) {
        problems.push_back("undocumented output: \"" + stray + "\"");
    }

    std::set<std::string> accounted;  // entries of `after` that the rules below explain
    std::size_t copies_written = 0;   // complete repaired copies, each worth a dot
    for (const auto& [path, kind] : before) {
        accounted.insert(path);
        const std::string bytes = bytes_of(before, path);
        if (kind != file_entry(bytes)) {
            if (after.count(path) == 0 || after.at(path) != kind) problems.push_back(path + ": changed or gone");
            continue;
        }
        const std::string repaired = repairable(path, bytes) ? repaired_bytes(bytes) : "";
        const std::string backup = folder_of(path) + backup_name(base_name(path));
        const std::string second_backup = backup_name(backup);
        const std::string copy = folder_of(path) + copy_name(base_name(path));
        // A file left alone may leave its empty copy behind when removing it fails.
        if (repaired.empty() && walked_candidate(path) && !copy_name(base_name(path)).empty() &&
            before.count(copy) == 0 && holds(after, copy, "")) {
            accounted.insert(copy);
        }
        const bool original_kept = holds(after, path, bytes) || holds(after, backup, bytes) ||
                                   (reruns && holds(after, second_backup, bytes));
        if (!original_kept) problems.push_back(path + ": its original bytes are lost");
        const bool name_sound = holds(after, path, bytes) || (!repaired.empty() && holds(after, path, repaired));
        // Without hard links, two renames put the copy in place; if the copy
        // cannot take the name and the backup cannot move back either, the
        // name is left empty, and that is said.
        const bool told_name_empty = after.count(path) == 0 && holds(after, backup, bytes) &&
                                     holds(after, copy, repaired) &&
                                     std::find(lines.begin(), lines.end(),
                                               backup_name(base_name(path)) + " => " + base_name(path) +
                                                   " failed.\n") != lines.end();
        if (!name_sound && !told_name_empty) {
            problems.push_back(path + ": its name holds neither its own nor its repaired bytes");
        }
        if (repaired.empty()) continue;
        if (told_name_empty) {
            accounted.insert(backup);
            accounted.insert(copy);
            ++copies_written;
            continue;
        }

        const bool repaired_now = holds(after, path, repaired) && !holds(before, path, repaired);
        if (repaired_now) ++copies_written;
        if (before.count(backup) == 0 && after.count(backup) != 0) {
            accounted.insert(backup);
            const bool backup_sound = holds(after, backup, bytes) || (reruns && holds(after, backup, repaired));
            if (!backup_sound) problems.push_back(backup + ": a backup that is not the original");
            if (!repaired_now && !strays_allowed) problems.push_back(backup + ": a backup without its repaired file");
        } else if (repaired_now) {
            problems.push_back(path + ": repaired, but no backup was made");
        }
        if (reruns && before.count(second_backup) == 0 && after.count(second_backup) != 0) {
            accounted.insert(second_backup);
            if (!holds(after, second_backup, bytes)) problems.push_back(second_backup + ": not the original");
        }
        for (const std::string& leftover : {copy, folder_of(backup) + copy_name(base_name(backup))}) {
            if (before.count(leftover) != 0 || after.count(leftover) == 0) continue;
            if (leftover != copy && !reruns) continue;
            accounted.insert(leftover);
            const std::string left = bytes_of(after, leftover);
            const bool complete = left == repaired;
            if (after.at(leftover) != file_entry(left) || repaired.compare(0, left.size(), left) != 0) {
                problems.push_back(leftover + ": a copy that is not a part of the repaired bytes");
            } else if (complete && (!output_known || mentions(lines, base_name(leftover) + " => "))) {
                // It could not take the name, and a message says so (unless the
                // output itself was lost).
                if (output_known) ++copies_written;
            } else if (end == run_end::interrupted) {
                problems.push_back(leftover + ": a repaired copy left without its file taking it");
            } else if (!strays_allowed) {
                problems.push_back(leftover + ": a repaired copy left behind");
            }
        }
    }
    for (const auto& [path, kind] : after) {
        if (accounted.count(path) == 0) problems.push_back(path + ": new, and not a backup or a copy");
    }
    if (output_known && stray.empty() && !reruns && dots != copies_written) {
        problems.push_back(std::to_string(dots) + " dots for " + std::to_string(copies_written) +
                           " repaired copies written");
    }
    return problems;
}
