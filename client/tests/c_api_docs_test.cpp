// docs/protocol.md shows the C example in full; the copy must be the file that
// is built and run by the system tests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CExampleDoc, ShowsTheBuiltExampleUnchanged) {
    std::string doc = read_file(MIVO_PROTOCOL_DOC);
    std::string example = read_file(MIVO_C_EXAMPLE);
    ASSERT_FALSE(example.empty());
    const std::string fence = "```c\n";
    std::size_t start = doc.find(fence);
    ASSERT_NE(start, std::string::npos) << "no C block in the document";
    start += fence.size();
    std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc.substr(start, end - start), example);
}

}  // namespace
