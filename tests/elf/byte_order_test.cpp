// The byte-order accessors: every width, both orders, and the bits above
// the width dropped on store.
#include <gtest/gtest.h>

#include "elf/elf.h"

using namespace hdrmend;


namespace {

// Each byte differs from the others, so a wrong order or width gives a wrong number.
const unsigned char sample[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteOrder, ReadsEveryWidthInBothOrders) {
  // Indexed by width; entry 0 only fills the place, as the loop starts at 1.
  const std::uint64_t le[9] = {0, 0x01, 0x0201, 0x030201, 0x04030201, 0x0504030201, 0x060504030201,
                               0x07060504030201, 0x0807060504030201};
  const std::uint64_t be[9] = {0, 0x01, 0x0102, 0x010203, 0x01020304, 0x0102030405, 0x010203040506,
                               0x01020304050607, 0x0102030405060708};
  for (int w = 1; w <= 8; ++w) {
    EXPECT_EQ(read_uint_le(sample, w), le[w]) << "width " << w;
    EXPECT_EQ(read_uint_be(sample, w), be[w]) << "width " << w;
  }
}

TEST(ByteOrder, WritesLowBitsOnlyAndRoundTrips) {
  for (int w = 0; w <= 8; ++w) {
    unsigned char le[9] = {}, be[9] = {};
    le[w] = be[w] = 0xee;  // the byte behind the field must survive
    write_uint_le(le, 0x1122334455667788, w);
    write_uint_be(be, 0x1122334455667788, w);
    EXPECT_EQ(le[w], 0xee);
    EXPECT_EQ(be[w], 0xee);
    // Width 0 must store nothing, which the 0xee at index 0 has just shown. Reading with width 0
    // aborts, so the round trip is skipped.
    if (w == 0) continue;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for width 8. Width 3
    // gives the mask 0xffffff and the expected value 0x667788.
    std::uint64_t mask = w == 8 ? ~0ull : (1ull << (8 * w)) - 1;
    EXPECT_EQ(read_uint_le(le, w), 0x1122334455667788 & mask) << "width " << w;
    EXPECT_EQ(read_uint_be(be, w), 0x1122334455667788 & mask) << "width " << w;
    EXPECT_EQ(be[w - 1], 0x88) << "the last byte holds the lowest bits";
  }
}

TEST(ByteOrderDeathTest, BadWidthAborts) {
  // The pattern is searched for in the child's stderr, so part of the message is enough.
  EXPECT_DEATH(read_uint_le(sample, 0), "hdrmend: Error: Unhandled data length: 0");
  EXPECT_DEATH(read_uint_be(sample, 9), "Unhandled data length: 9");
  unsigned char out[16];
  EXPECT_DEATH(write_uint_be(out, 1, 9), "Unhandled data length: 9");
}

}  // namespace
