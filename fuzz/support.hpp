// What every fuzz target shares: the libFuzzer entry points, the check that
// reports a broken invariant, and the quieting of descriptor 2.
//
// Each target is built twice from the same source: linked with libFuzzer as
// a fuzzer (clang, MIVO_FUZZ), or linked with replay_main.cpp, which runs
// each file of the seed corpus once, so that the corpus is a regression test
// in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace mivo_fuzz {

// The helper writes binary log records to descriptor 2, which would flood a
// terminal. Sends descriptor 2 to /dev/null for the code under test while
// the fuzzer's progress, the sanitizers' reports and `fail` still reach the
// original standard error. Call from LLVMFuzzerInitialize, with its
// arguments (the fuzzer build may add an option to them).
void quiet_stderr(int* argc, char*** argv);

// Remembers where failure reports go: the original standard error, before
// anything redirects descriptor 2.
void keep_report_stream();

// Reports "broken invariant: WHAT (DETAIL)" on the original standard error
// and aborts, which the fuzzer records as a crash with the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) {
        fail(what, detail);
    }
}

}  // namespace mivo_fuzz
