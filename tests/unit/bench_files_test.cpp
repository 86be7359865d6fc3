// The program serves the bench page and scripts exactly as they are in the source tree.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bridge/src/stream/bench_files.hpp"

namespace {

// Reads the whole file in binary mode, so the bytes match the source exactly with no newline
// translation.
std::string read_source(const std::string& name) {
  std::ifstream in(std::string(ZX_BENCH_SOURCE_DIR) + "/" + name, std::ios::binary);
  // A failed open returns an empty string, which the caller's emptiness check then rejects.
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BenchFiles, EachAccessorReturnsTheBytesOfItsFile) {
  struct Case {
    const char* file;
    std::string_view (*accessor)();
  };
  for (const Case& c : {Case{"index.html", zx::stream::bench_page_html}, Case{"protocol.js", zx::stream::bench_protocol_js},
                        Case{"client.js", zx::stream::bench_client_js}, Case{"worker.js", zx::stream::bench_worker_js}}) {
    const std::string expected = read_source(c.file);
    // Without this, an unreadable file and an empty accessor would compare equal and pass.
    ASSERT_FALSE(expected.empty()) << c.file;
    // Compares every byte, length included.
    EXPECT_EQ(c.accessor(), expected) << c.file;
  }
}

}  // namespace
