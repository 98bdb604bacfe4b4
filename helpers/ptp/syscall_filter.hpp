// The system call allow-list of the locked relay loop, and the filter built
// from it with libseccomp. Everything not on the list traps (SIGSYS), also a
// call of another architecture's calling convention.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <seccomp.h>

#include "error.hpp"
#include "lock_extras.hpp"

namespace mivo_ptp_helper::sandbox {

// One allowed call; with `arg`, only when that argument matches. Several
// entries for one call are alternatives.
struct AllowedCall {
    int nr;
    std::optional<scmp_arg_cmp> arg;
};

// The relay loop's calls in the mode `extras` names, with the descriptors it
// adds to those that may be read.
std::vector<AllowedCall> allowed_calls(const LockExtras& extras);

// Sole owner of one libseccomp filter context.
class Filter {
public:
    // A filter that traps every call not allowed by `calls`.
    static Result<Filter> build(std::span<const AllowedCall> calls);
    // Installs the filter on the calling process, for good.
    Result<void> load() const;

private:
    struct Release {
        void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
    };
    explicit Filter(scmp_filter_ctx ctx) : ctx_(ctx) {}
    std::unique_ptr<std::remove_pointer_t<scmp_filter_ctx>, Release> ctx_;
};

}  // namespace mivo_ptp_helper::sandbox
