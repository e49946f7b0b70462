#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "kestrova/base/allocator.hpp"

namespace {

// After the set-up, freeing a load's worth of blocks keeps the heap for the
// next load, and a large block comes from the heap, not from a mapping.
TEST(Allocator, FreedMemoryStaysForReuseAndLargeBlocksComeFromTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator takes the place of the system's";
#endif
  kestrova::base::tune_allocator();
  const std::size_t mapped_before = mallinfo2().hblkhd;
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 20000; ++i) {
      blocks.emplace_back(new char[2048]);
      blocks.back()[0] = 1;
    }
    auto large = std::make_unique<char[]>(8u << 20);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "an 8 MiB block is not mapped on its own";
  }
  EXPECT_GE(mallinfo2().arena, 40u << 20) << "the freed 48 MiB stay in the heap";
}

}  // namespace
