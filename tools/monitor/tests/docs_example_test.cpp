#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The first block of docs/protocol.md opened by `fence` is the file at
// `example`, unchanged.
void expect_block_is_file(const std::string& fence, const char* example_path, const char* language) {
    std::string doc = read_file(MIVO_PROTOCOL_DOC);
    std::string example = read_file(example_path);
    ASSERT_FALSE(example.empty());
    std::size_t start = doc.find(fence);
    ASSERT_NE(start, std::string::npos) << "no " << language << " block in the document";
    start += fence.size();
    std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc.substr(start, end - start), example);
}

// docs/protocol.md shows the client examples in full; each must be the
// program that the build compiles (the C one is also run by the system
// tests), not a copy that has drifted away from it.
TEST(ProtocolDoc, ShowsTheClientExampleAsItIsBuilt) {
    expect_block_is_file("```cpp\n", MIVO_CLIENT_EXAMPLE, "C++");
}

TEST(ProtocolDoc, ShowsTheCExampleAsItIsBuilt) {
    expect_block_is_file("```c\n", MIVO_C_EXAMPLE, "C");
}

}  // namespace
