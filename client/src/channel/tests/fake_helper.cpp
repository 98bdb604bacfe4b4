// A stand-in for the helper in the session tests. Each argument is one step,
// done in order:
//   out=HEX   write the bytes to stdout        err=HEX  write them to stderr
//   echo      copy stdin to stdout until end of input
//   drain     read stdin until end of input, keeping nothing
//   exit=N    exit with status N               abort    call abort()
//   repeat=N  do the next step N times in all
// Without an exit step it exits with status 0 after the last step.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void copy_stdin(bool to_stdout) {
    std::vector<std::uint8_t> buffer(16384);
    for (;;) {
        ssize_t got = ::read(0, buffer.data(), buffer.size());
        if (got <= 0) {
            return;
        }
        if (to_stdout && !write_all(1, buffer.data(), static_cast<std::size_t>(got))) {
            std::exit(3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long repeats = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view step = argv[i];
        if (step.starts_with("repeat=")) {
            repeats = std::stol(std::string(step.substr(7))) - 1;
            continue;
        }
        if (repeats > 0) {
            --repeats;
            --i;  // this step once more
        }
        if (step.starts_with("out=") || step.starts_with("err=")) {
            std::vector<std::uint8_t> bytes = from_hex(step.substr(4));
            if (!write_all(step[0] == 'o' ? 1 : 2, bytes.data(), bytes.size())) {
                return 3;
            }
        } else if (step == "echo" || step == "drain") {
            copy_stdin(step == "echo");
        } else if (step.starts_with("exit=")) {
            return std::atoi(std::string(step.substr(5)).c_str());
        } else if (step == "abort") {
            std::abort();
        } else {
            return 2;
        }
    }
    return 0;
}
