// The entry of the replay build: runs LLVMFuzzerTestOneInput once on every
// file named on the command line, or in a directory named there, in name
// order. Each input is copied to a buffer of exactly its size, so that a
// sanitizer sees a read past its end. Finding no input is a failure: a
// replay that runs nothing proves nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

// Declared by the sanitizer runtimes; absent from a build without them.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace mivo_fuzz {

void quiet_stderr(int*, char***) {
    keep_report_stream();
    int saved = ::dup(2);
    if (saved >= 0 && __sanitizer_set_report_fd != nullptr) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved)));
    }
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 2);
        ::close(null_fd);
    }
}

}  // namespace mivo_fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_named_by(const std::vector<std::string>& args) {
    std::vector<fs::path> files;
    for (const std::string& arg : args) {
        if (fs::is_directory(arg)) {
            std::vector<fs::path> found;
            for (const fs::directory_entry& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    found.push_back(entry.path());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.emplace_back(arg);
        }
    }
    return files;
}

void run_one(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        mivo_fuzz::fail("replay input readable", file.string());
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> files = inputs_named_by(std::vector<std::string>(argv + 1, argv + argc));
    for (const fs::path& file : files) {
        std::printf("replaying %s\n", file.c_str());
        std::fflush(stdout);
        run_one(file);
    }
    if (files.empty()) {
        mivo_fuzz::fail("replay found inputs");
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
