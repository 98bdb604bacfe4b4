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

// docs/protocol.md shows the client example in full; it must be the program
// that the build compiles, not a copy that has drifted away from it.
TEST(ProtocolDoc, ShowsTheClientExampleAsItIsBuilt) {
    std::string doc = read_file(MIVO_PROTOCOL_DOC);
    std::string example = read_file(MIVO_CLIENT_EXAMPLE);
    ASSERT_FALSE(example.empty());
    const std::string fence = "```cpp\n";
    std::size_t start = doc.find(fence);
    ASSERT_NE(start, std::string::npos) << "no C++ block in the document";
    start += fence.size();
    std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc.substr(start, end - start), example);
}

}  // namespace
