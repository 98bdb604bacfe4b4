// Plain reads of /proc files; a process that has gone shows as an error.
#include "proc_info.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mivo_ptp::system_tests {

namespace {

// Copies the stream to its end without asking for a size first, since /proc files report a size of
// 0. Only a failed open is an error; an empty file gives an empty string.
std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::unexpected("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string proc_path(pid_t pid, const std::string& rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

}  // namespace

std::expected<std::string, std::string> proc_status_field(pid_t pid, const std::string& name) {
    std::expected<std::string, std::string> text = read_file(proc_path(pid, "status"));
    if (!text) {
        return text;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon makes the whole name match, so a mere prefix of a field name finds nothing.
        // For "CapEff" the search for the value starts at index 7, just past the colon, and skips
        // the tab.
        if (line.starts_with(name + ":")) {
            std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            // A field with nothing but blanks after the colon yields an empty string, which
            // callers can tell from a missing field.
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return std::unexpected("no field " + name + " in " + proc_path(pid, "status"));
}

std::expected<int, std::string> proc_nice_value(pid_t pid) {
    std::expected<std::string, std::string> text = read_file(proc_path(pid, "stat"));
    if (!text) {
        return std::unexpected(text.error());
    }
    // The command name (field 2) is in parentheses and may hold blanks; the
    // fields after the last closing parenthesis start with field 3.
    std::size_t close = text->rfind(')');
    if (close == std::string::npos) {
        return std::unexpected("unexpected /proc/PID/stat: " + *text);
    }
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    // Counting starts at 3, so field 19 is the 17th word after the parenthesis. With "7 (a) b) S 1
    // ..." the last parenthesis is the one after b, and S is field 3.
    for (int number = 3; fields >> field; ++number) {
        if (number == 19) {
            return std::stoi(field);
        }
    }
    return std::unexpected("short /proc/PID/stat: " + *text);
}

std::expected<std::vector<OpenDescriptor>, std::string> proc_open_descriptors(pid_t pid) {
    std::error_code ec;
    std::vector<OpenDescriptor> open;
    // If the directory cannot be opened, ec is set and the iterator equals the end, so the loop
    // body never runs and the check below reports the error.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(proc_path(pid, "fd"), ec)) {
        std::error_code link_ec;
        // A link that cannot be read keeps its entry with an empty target, because link_ec is not
        // looked at.
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
        open.push_back({std::stoi(entry.path().filename().string()), target.string()});
    }
    if (ec) {
        return std::unexpected("cannot list " + proc_path(pid, "fd") + ": " + ec.message());
    }
    // Directory order is unspecified. Comparing numbers puts 10 after 9, where comparing names
    // would put it before 2.
    std::sort(open.begin(), open.end(),
              [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.number < b.number; });
    return open;
}

}  // namespace mivo_ptp::system_tests
