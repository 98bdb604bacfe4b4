// libmivo-alloc-count.so: an LD_PRELOAD shim that counts the calls of malloc,
// calloc, realloc and free (the aligned allocators count as malloc) and
// forwards them to the C library's own entry points, which need no symbol
// lookup and so cannot recurse. With MIVO_ALLOC_COUNT_FILE set, it appends
// one line "malloc calloc realloc free" of the counts since the start to
// that file on every SIGUSR1 and once more at exit. The file is opened at
// load time, before the relay gives up any right.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

enum Call { MALLOC, CALLOC, REALLOC, FREE, CALLS };

std::atomic<unsigned long> counts[CALLS];
int report_fd = -1;

void count(Call c) { counts[c].fetch_add(1, std::memory_order_relaxed); }

// Async-signal-safe: digits by hand and one write.
void report() {
    if (report_fd < 0) {
        return;
    }
    char line[CALLS * 21 + 1];
    std::size_t n = 0;
    for (int c = 0; c < CALLS; ++c) {
        char digits[20];
        std::size_t k = 0;
        unsigned long v = counts[c].load(std::memory_order_relaxed);
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) {
            line[n++] = digits[--k];
        }
        line[n++] = c + 1 < CALLS ? ' ' : '\n';
    }
    int saved = errno;
    (void)!write(report_fd, line, n);
    errno = saved;
}

void on_signal(int) { report(); }

__attribute__((constructor)) void start_counting() {
    const char* path = std::getenv("MIVO_ALLOC_COUNT_FILE");
    if (path == nullptr) {
        return;
    }
    report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

__attribute__((destructor)) void stop_counting() { report(); }

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count(MALLOC);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count(CALLOC);
    return __libc_calloc(n, size);
}

void* realloc(void* ptr, std::size_t size) {
    count(REALLOC);
    return __libc_realloc(ptr, size);
}

void free(void* ptr) {
    count(FREE);
    __libc_free(ptr);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count(MALLOC);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count(MALLOC);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count(MALLOC);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

}  // extern "C"
