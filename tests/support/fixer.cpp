#include "fixer.h"

#include <fstream>

#include "jpeg.h"

std::string as_written(std::string text) {
    if (!fixer_is_windows) return text;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, 1, '\r');
    }
    return text;
}

std::vector<std::string> expected_walk_order() {
    return fixer_is_windows ? walk_order_sorted_by_folded_name() : walk_order();
}

std::vector<std::string> fixer_command() {
    std::ifstream in(FIXER_COMMAND_FILE);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word);) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

run_result run_fixer(const std::string& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = fixer_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, dir);
}

void expect_repaired(tree& expected, const std::string& name, const std::string& bytes) {
    expected[name] = file_entry(bytes.substr(bytes.find(jfif_signature())));
    expected[name + "_old.jpg"] = file_entry(bytes);
}
