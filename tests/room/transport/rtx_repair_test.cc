#include "room/transport/rtx_repair.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrvl::room::transport {
namespace {

// An RTP packet (RFC 3550 5.1) with `csrcs` CSRCs and the extension block `ext` (profile first).
std::vector<uint8_t> packet(std::vector<uint8_t> ext, int csrcs = 0) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (ext.empty() ? 0 : 0x10) | csrcs), 97, 0, 1, 0, 0, 0, 9, 1, 2, 3, 4};
  for (int i = 0; i < 4 * csrcs; ++i) p.push_back(0xEE);
  for (uint8_t b : ext) p.push_back(b);  // an insert of ext: GCC 12 at -O3 warns of a bound it misreads
  p.push_back(0x55);  // payload
  return p;
}

TEST(RtxRepair, RenamesTheRidElementOnly) {
  const struct {
    const char* name;
    std::vector<uint8_t> ext;
    int csrcs;
    bool renamed;
    std::vector<uint8_t> want;  // the extension block afterwards
  } cases[] = {
      {"one-byte: mid, then rid \"f\"", {0xBE, 0xDE, 0, 1, 0x10, 'a', 0x20, 'f'}, 0, true,
       {0xBE, 0xDE, 0, 1, 0x10, 'a', 0x30, 'f'}},
      {"one-byte after CSRCs, with padding first", {0xBE, 0xDE, 0, 1, 0, 0, 0x21, 'q', 'x', 0}, 1, true,
       {0xBE, 0xDE, 0, 1, 0, 0, 0x31, 'q', 'x', 0}},
      {"two-byte elements", {0x10, 0x00, 0, 2, 1, 1, 'a', 2, 1, 'f', 0, 0}, 0, true,
       {0x10, 0x00, 0, 2, 1, 1, 'a', 3, 1, 'f', 0, 0}},
      {"no rid element", {0xBE, 0xDE, 0, 1, 0x10, 'a', 0x40, 7}, 0, false, {0xBE, 0xDE, 0, 1, 0x10, 'a', 0x40, 7}},
      {"id 15 ends the reading", {0xBE, 0xDE, 0, 1, 0xF0, 0x20, 'f', 0}, 0, false, {0xBE, 0xDE, 0, 1, 0xF0, 0x20, 'f', 0}},
      {"an unknown profile", {0x12, 0x34, 0, 1, 0x20, 'f', 0, 0}, 0, false, {0x12, 0x34, 0, 1, 0x20, 'f', 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = packet(c.ext, c.csrcs);
    EXPECT_EQ(rename_header_extension(p, 2, 3), c.renamed);
    const auto want = packet(c.want, c.csrcs);
    EXPECT_EQ(p, want);
  }
}

TEST(RtxRepair, CutShortPacketsAreLeftAlone) {
  auto whole = packet({0xBE, 0xDE, 0, 2, 0x20, 'f', 0, 0, 0, 0, 0, 0});
  for (size_t n = 0; n < whole.size() - 1; ++n) {  // every cut that ends inside the extension block
    std::vector<uint8_t> p(whole.begin(), whole.begin() + static_cast<long>(n));
    const auto before = p;
    EXPECT_FALSE(rename_header_extension(p, 2, 3)) << n;
    EXPECT_EQ(p, before) << n;
  }
  std::vector<uint8_t> no_ext = packet({});
  EXPECT_FALSE(rename_header_extension(no_ext, 2, 3));
}

// Retransmissions take at most their share of the estimate: a burst of half a second of it, then
// what the rate refills; no limit before the first estimate.
TEST(RtxBudget, LetsThroughItsRateAndABurst) {
  RtxBudget b;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(b.take(1200, 1'000'000)) << "unlimited before a rate";
  b.set_rate(800'000);  // 100 kB/s: a burst of 50 kB
  int64_t now = 2'000'000;
  int sent = 0;
  while (b.take(1000, now)) ++sent;
  EXPECT_EQ(sent, 50);
  // One second at the rate later: 100 kB more, capped at the burst.
  now += 1'000'000;
  sent = 0;
  while (b.take(1000, now)) ++sent;
  EXPECT_EQ(sent, 50);
  // Paced at the rate it never runs dry.
  for (int i = 0; i < 200; ++i) {
    now += 10'000;
    EXPECT_TRUE(b.take(1000, now)) << i;
  }
  // A lower rate takes effect at once; the burst shrinks with it.
  b.set_rate(80'000);
  now += 1'000'000;
  sent = 0;
  while (b.take(1000, now)) ++sent;
  EXPECT_EQ(sent, 5);
}

}  // namespace
}  // namespace qrvl::room::transport
