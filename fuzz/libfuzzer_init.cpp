// Quieting of descriptor 2 under libFuzzer. libFuzzer itself knows how to
// send the target's descriptor 2 to /dev/null while keeping its own output
// and the sanitizers' reports on a duplicate of it (-close_fd_mask=2); the
// option is added to the command line unless one was given.
#include <string_view>
#include <vector>

#include "support.hpp"

namespace mivo_fuzz {

namespace {

char close_stderr_flag[] = "-close_fd_mask=2";
// The new argument list must outlive the fuzzer, which keeps pointers into it.
std::vector<char*> extended_args;

}  // namespace

void quiet_stderr(int* argc, char*** argv) {
    keep_report_stream();
    for (int i = 1; i < *argc; ++i) {
        if (std::string_view((*argv)[i]).starts_with("-close_fd_mask=")) {
            return;
        }
    }
    extended_args.assign(*argv, *argv + *argc);
    extended_args.push_back(close_stderr_flag);
    extended_args.push_back(nullptr);
    *argc += 1;
    *argv = extended_args.data();
}

}  // namespace mivo_fuzz
