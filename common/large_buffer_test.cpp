#include "common/large_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/image.h"

namespace spotra {
namespace {

// Buffers kept between calls: storage large enough is reused, not given back and taken anew.
TEST(ResetLargeTest, ReusesStorageThatIsLargeEnough) {
  std::vector<float> values;
  reset_large(values, size_t{3} << 20);  // 12 MiB
  const float* storage = values.data();
  values[5] = 7.0f;
  reset_large(values, size_t{1} << 20);
  EXPECT_EQ(values.data(), storage);
  EXPECT_EQ(values.size(), size_t{1} << 20);
  EXPECT_EQ(values[5], 0.0f) << "std::allocator elements are value-initialised";
  reset_large(values, size_t{4} << 20);
  EXPECT_EQ(values.size(), size_t{4} << 20);

  PixelVector pixels;
  reset_large(pixels, 1000);
  const uint8_t* bytes = pixels.data();
  reset_large(pixels, 600);
  EXPECT_EQ(pixels.data(), bytes);
  EXPECT_EQ(pixels.size(), 600u);
}

// Whether a kept buffer is given back after a call, given what each call needed.
TEST(KeptBufferLimitTest, GivesBackWhatIsFarLargerThanTheLastCallsNeeded) {
  constexpr size_t MB = size_t{1} << 20;
  const struct {
    const char* name;
    std::vector<size_t> needed;  // per call, in order
    size_t capacity;             // held after the last call
    bool give_back;              // after the last call
  } cases[] = {
      {"the usual size stays", {36 * MB, 36 * MB, 36 * MB}, 36 * MB, false},
      {"a large image stays while it is recent", {144 * MB}, 144 * MB, false},
      {"and after three calls of a quarter of it", {144 * MB, 36 * MB, 36 * MB, 36 * MB}, 144 * MB, false},
      {"but not after four", {144 * MB, 36 * MB, 36 * MB, 36 * MB, 36 * MB}, 144 * MB, true},
      {"calls that need none count", {144 * MB, 0, 0, 0, 0}, 144 * MB, true},
      {"twice the need stays", {10 * MB, 20 * MB, 20 * MB, 20 * MB, 20 * MB}, 40 * MB, false},
      {"small buffers always stay", {0, 0, 0, 0, 0}, 16 * MB, false},
  };
  for (const auto& c : cases) {
    KeptBufferLimit limit;
    bool give_back = false;
    for (size_t n : c.needed) give_back = limit.note_call(n, c.capacity);
    EXPECT_EQ(give_back, c.give_back) << c.name;
  }
}

}  // namespace
}  // namespace spotra
