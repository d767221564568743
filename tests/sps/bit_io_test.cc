#include "sps/bit_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrvl::sps {
namespace {

// "0010 1" -> bytes, zero-padded at the end; blanks are ignored.
std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out;
  size_t n = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

std::string bit_string(const BitWriter& w) {
  std::string s;
  for (uint64_t i = 0; i < w.bit_count(); ++i) s += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

TEST(BitReader, ReadsUeCodes) {
  struct Case {
    std::string code;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"1", 0},
      {"010", 1},
      {"011", 2},
      {"00100", 3},
      {"0001000", 7},
      {std::string(31, '0') + "1" + std::string(31, '1'), 4294967294u},  // the largest value
      {std::string(31, '0') + "1" + std::string(31, '0'), 2147483647u},
      {std::string(32, '0') + "1" + std::string(32, '0'), std::nullopt},  // 32 leading zeros
      {"000000000001", std::nullopt},  // suffix cut short by the end of the data
      {"00000000", std::nullopt},  // no 1 bit before the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto data = bits(c.code);
    BitReader r(data);
    EXPECT_EQ(r.read_ue(), c.value);
  }
}

TEST(BitReader, FailsAtTheEndAndMapsSe) {
  const std::vector<uint8_t> one = {0xA5};
  BitReader r(one);
  std::string got;
  while (auto b = r.read_bit()) got += *b ? '1' : '0';
  EXPECT_EQ(got, "10100101");
  EXPECT_EQ(r.position, 8u);
  EXPECT_FALSE(r.read_bit());
  EXPECT_EQ(r.position, 8u);

  // k = 0..4 gives 0, 1, -1, 2, -2; then the two extremes of 31 leading zeros.
  const auto data = bits("1 010 011 00100 00101" + std::string(31, '0') + "1" + std::string(31, '1') +
                         std::string(31, '0') + "1" + std::string(30, '1') + "0");
  BitReader s(data);
  for (int32_t want : {0, 1, -1, 2, -2, -2147483647, 2147483647}) EXPECT_EQ(s.read_se(), want);
}

TEST(BitWriter, WritesCodesAndTrailingBits) {
  BitWriter w;
  w.write_ue(0);
  w.write_ue(3);
  w.write_bits(5, 3);
  w.write_bit(false);
  EXPECT_EQ(bit_string(w), "1" "00100" "101" "0");
  EXPECT_EQ(w.bytes().size(), 2u);
  EXPECT_EQ(std::move(w).finish_rbsp(), (std::vector<uint8_t>{0x92, 0xA0}));

  BitWriter aligned;
  aligned.write_bits(0xDA, 8);
  EXPECT_EQ(std::move(aligned).finish_rbsp(), (std::vector<uint8_t>{0xDA, 0x80}));

  BitWriter wide;
  wide.write_bits(0x80000001u, 32);
  wide.write_ue(4294967294u);
  EXPECT_EQ(bit_string(wide), "1" + std::string(30, '0') + "1" + std::string(31, '0') + "1" +
                                  std::string(31, '1'));
  BitWriter max;
  max.write_ue(4294967295u);  // not produced by reading, but must still terminate correctly
  EXPECT_EQ(bit_string(max), std::string(32, '0') + "1" + std::string(32, '0'));
}

TEST(BitCopy, CopiesExactlyTheBitsRead) {
  const auto data = bits("0001010 1 00111");
  BitReader r(data);
  BitWriter w;
  EXPECT_EQ(copy_ue(r, w), 9u);
  EXPECT_TRUE(copy_bit(r, w));
  EXPECT_EQ(copy_ue(r, w), 6u);
  EXPECT_EQ(bit_string(w), "0001010" "1" "00111");
  // Only the padding zeros remain: no ue(v) there, and nothing written for the failed read.
  EXPECT_FALSE(copy_ue(r, w));
  EXPECT_FALSE(copy_bit(r, w));
  EXPECT_EQ(w.bit_count(), 13u);
}

}  // namespace
}  // namespace qrvl::sps
