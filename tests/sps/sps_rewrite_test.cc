/*
 * Table-driven tests for the SPS VUI rewrite, built from bit strings assembled field by field in
 * Bits, so expected output never comes from the code under test. Bits is turned into bytes by
 * to_bytes, closed with a stop bit by rbsp, given emulation prevention by escape_ref, and wrapped
 * with a start code and header by sps_nal. cases() pairs each input stream with its expected
 * output, and Table also checks that a second pass changes nothing. Further tests cover
 * contains_sps, escaping both ways, rewrite_sps_rbsp alone, and the once-per-instance report of
 * apply_sps_step.
 */
#include "sps/sps_rewrite.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace qrvl::sps {
namespace {

using Bytes = std::vector<uint8_t>;

// A bit string built field by field, independently of the code under test.
struct Bits {
  std::string s;
  // Appends the low n bits of v, most significant first; bits of v above n are dropped.
  Bits& u(unsigned n, uint64_t v) {
    for (unsigned i = n; i-- > 0;) s += (v >> i) & 1 ? '1' : '0';
    return *this;
  }
  Bits& flag(bool v) { return u(1, v); }
  // Exp-Golomb code: m zeros, then x = v + 1 in m + 1 bits. For v = 3, x = 4 and bit_width is 3,
  // so m = 2, giving "00100". x is 64-bit so v = 4294967295 gives x = 2^32 with 32 zeros, not a
  // wrap to 0.
  Bits& ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    const unsigned m = std::bit_width(x) - 1;
    s += std::string(m, '0');
    return u(m + 1, x);
  }
  // Maps positive v to 2v - 1 and the rest to -2v, negated in 64 bits so the negation cannot
  // overflow. For example, 2 gives ue(3), -2 gives ue(4), and -2147483647 gives ue(4294967294).
  Bits& se(int32_t v) { return ue(v > 0 ? 2 * uint32_t(v) - 1 : uint32_t(-int64_t{v} * 2)); }
  Bits& raw(const std::string& t) {
    s += t;
    return *this;
  }
};

// Packs the string MSB first into whole bytes; the last byte is padded with zeros, so 9 bits give
// 2 bytes.
Bytes to_bytes(const std::string& s) {
  Bytes out((s.size() + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// RBSP of the given bits followed by rbsp_trailing_bits().
Bytes rbsp(const Bits& b) { return to_bytes(b.s + "1"); }

// Reference emulation prevention: 03 after two zeros whenever 00..03 follows.
Bytes escape_ref(const Bytes& in) {
  // zeros counts consecutive zero bytes already written, reset after an inserted 03. For example,
  // {0,0,0,0,0x80} becomes {0,0,3,0,0,0x80}: the third zero is escaped, and the fourth only brings
  // the count back to 2.
  Bytes out;
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
// Only the payload is escaped; the start code and header byte are written as they are.
Bytes sps_nal(const Bytes& payload_rbsp, uint8_t header = 0x67) {
  return cat({kStart4, {header}, escape_ref(payload_rbsp)});
}
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const Bytes kSlice = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};

// vui_parameters() with only video_signal_type and colour_description: BT.709, limited range.
const std::string kNewVui = "1" "0" "0" "1" "101" "0" "1" "00000001" "00000001" "00000001" "000000";

// Baseline SPS fields up to the old VUI flag (1280 x 720, poc type 2).
Bits baseline(uint32_t width_mbs_minus1 = 79) {
  // The width field is a parameter so that cases can make this ue(v) very long, up to 31 or 24
  // leading zeros.
  Bits b;
  b.u(8, 66).u(8, 0xC0).u(8, 31).ue(0).ue(0).ue(2).ue(1).flag(0).ue(width_mbs_minus1).ue(44);
  return b.flag(1).flag(1).flag(0);
}

// Baseline with cropping: exactly 64 bits, so it ends on a byte boundary.
Bits baseline_cropped() {
  Bits b;
  b.u(8, 66).u(8, 0xC0).u(8, 31).ue(0).ue(0).ue(2).ue(1).flag(0).ue(79).ue(44).flag(1).flag(1);
  return b.flag(1).ue(0).ue(0).ue(0).ue(0);
}

// High profile with seq_scaling_matrix_present_flag 1 and one list flag set.
Bits scaling_matrix_sps() {
  Bits b;
  b.u(8, 100).u(8, 0).u(8, 41).ue(0).ue(1).ue(0).ue(0).flag(0).flag(1);
  return b.raw("1" "00001001").ue(0).ue(2).ue(1).flag(0).ue(79).ue(44).flag(1).flag(1).flag(0).flag(0);
}

// Takes b by value, so the shared prefix stays usable for both the input and the expected output.
Bits with(Bits b, const std::string& tail) { return b.raw(tail); }

struct Case {
  const char* name;
  Bytes in;
  Bytes want;  // the expected output
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Hand-built bytes, including one 03 emulation byte in the input, so at least one case does not
  // rely on the Bits helpers.
  const Bytes worked_in = {0x00, 0x00, 0x00, 0x01, 0x67, 0x4d, 0x40, 0x1f, 0xda, 0x01, 0x40,
                           0x16, 0xe8, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0f,
                           0x01, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80};
  const Bytes worked_out = {0x00, 0x00, 0x00, 0x01, 0x67, 0x4d, 0x40, 0x1f, 0xda, 0x01, 0x40, 0x16,
                            0xe9, 0xa8, 0x08, 0x08, 0x08, 0x10, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce,
                            0x3c, 0x80};
  c.push_back({"worked example: Main, timing-only VUI, one emulation byte", worked_in, worked_out});

  // A tail of "0" is an old VUI flag of 0; the expected output swaps it for the whole kNewVui.
  c.push_back({"profile 66, old VUI flag 0", sps_nal(rbsp(with(baseline(), "0"))),
               sps_nal(rbsp(with(baseline(), kNewVui)))});

  Bits main77;
  main77.u(8, 77).u(8, 0x40).u(8, 40).ue(1).ue(2).ue(0).ue(3).ue(4).flag(0).ue(119).ue(67);
  main77.flag(1).flag(1).flag(1).ue(0).ue(0).ue(0).ue(4);
  c.push_back({"profile 77, poc type 0, cropping, full old VUI",
               sps_nal(rbsp(with(main77, "1" "1" "00000001" "0" "1" "0" "1" "00000000000000000000000000000001"
                                          "00000000000000000000000000111100" "1" "1" "1"))),
               sps_nal(rbsp(with(main77, kNewVui)))});

  Bits high100;
  high100.u(8, 100).u(8, 0).u(8, 41).ue(0).ue(1).ue(0).ue(0).flag(0).flag(0);
  high100.ue(0).ue(0).ue(0).ue(4).flag(0).ue(119).ue(33).flag(0).flag(1).flag(1);
  high100.flag(1).ue(0).ue(0).ue(0).ue(2);
  c.push_back({"profile 100, interlaced with MBAFF, cropping", sps_nal(rbsp(with(high100, "1" "0110"))),
               sps_nal(rbsp(with(high100, kNewVui)))});

  Bits high244;
  high244.u(8, 244).u(8, 0).u(8, 51).ue(3).ue(3).flag(1).ue(2).ue(2).flag(1).flag(0);
  high244.ue(6).ue(0).ue(8).ue(1).flag(1).ue(239).ue(134).flag(1).flag(1).flag(0);
  c.push_back({"profile 244, 4:4:4 separate planes, 10-bit, bypass", sps_nal(rbsp(with(high244, "1" "1"))),
               sps_nal(rbsp(with(high244, kNewVui)))});

  const Bits scaling = scaling_matrix_sps();
  // Input and expected output are the same bytes: the rewrite must leave an SPS with scaling
  // matrices untouched.
  c.push_back({"profile 100 with scaling matrices: unchanged", sps_nal(rbsp(scaling)), sps_nal(rbsp(scaling))});

  Bits poc1;
  poc1.u(8, 66).u(8, 0xC0).u(8, 30).ue(0).ue(0).ue(1).flag(0).se(-3).se(2).ue(4);
  poc1.se(-1).se(5).se(-2147483647).se(2147483647);
  poc1.ue(1).flag(0).ue(21).ue(17).flag(1).flag(1).flag(0);
  c.push_back({"poc type 1, negative offsets, cycle of four, extreme se values",
               sps_nal(rbsp(with(poc1, "0"))), sps_nal(rbsp(with(poc1, kNewVui)))});

  // 4294967294 is the largest ue(v) with 31 leading zeros, so the reader must accept it and copy
  // it exactly.
  c.push_back({"ue(v) with 31 leading zeros is copied", sps_nal(rbsp(with(baseline(4294967294u), "0"))),
               sps_nal(rbsp(with(baseline(4294967294u), kNewVui)))});

  Bits lz32;
  // 32 leading zeros cannot be read as a 32-bit ue(v), so the whole unit must come out byte for
  // byte.
  lz32.u(8, 66).u(8, 0xC0).u(8, 31).ue(0).raw(std::string(32, '0') + "1" + std::string(32, '0'));
  lz32.ue(2).ue(1).flag(0).ue(79).ue(44).flag(1).flag(1).flag(0).raw("0");
  c.push_back({"ue(v) with 32 leading zeros: unchanged", sps_nal(rbsp(lz32)), sps_nal(rbsp(lz32))});

  const Bytes cut = to_bytes(baseline_cropped().s);  // no bit left for the old VUI flag
  // Guards the fixture: if baseline_cropped stopped ending on a byte boundary, cut would no longer
  // end just before the VUI flag.
  EXPECT_EQ(cut.size(), 8u);
  c.push_back({"cut before the old VUI flag: unchanged", sps_nal(cut), sps_nal(cut)});
  c.push_back({"cut after the old VUI flag 0 with stop bit: rebuilt",
               sps_nal(rbsp(with(baseline_cropped(), "0"))), sps_nal(rbsp(with(baseline_cropped(), kNewVui)))});
  // Six bytes end partway through the size fields, so parsing fails before any VUI bit.
  const Bytes cut_inside = Bytes(cut.begin(), cut.begin() + 6);
  c.push_back({"cut inside the size fields: unchanged", sps_nal(cut_inside), sps_nal(cut_inside)});

  c.push_back({"already the new VUI: unchanged", sps_nal(rbsp(with(baseline(), kNewVui))),
               sps_nal(rbsp(with(baseline(), kNewVui)))});
  c.push_back({"empty SPS payload: unchanged", {0, 0, 0, 1, 0x67}, {0, 0, 0, 1, 0x67}});
  c.push_back({"4-byte unit with an SPS header and no payload", {0, 0, 1, 0x67}, {0, 0, 1, 0x67}});

  // Bytes before the first start code are copied; the 0x67 among them is not behind a start code
  // and must not be taken for an SPS.
  const Bytes junk = {0x09, 0x00, 0x67, 0x00};
  // A header byte differing from sps_nal's default still marks an SPS, and the expected output
  // rewrites it too.
  const Bytes sps_b_in = cat({kStart3, {0x27}, escape_ref(rbsp(with(main77, "0")))});
  const Bytes sps_b_out = cat({kStart3, {0x27}, escape_ref(rbsp(with(main77, kNewVui)))});
  c.push_back({"two SPS with a PPS between and a slice after; leading bytes kept",
               cat({junk, sps_nal(rbsp(with(baseline(), "0"))), kPps, sps_b_in, kSlice}),
               cat({junk, sps_nal(rbsp(with(baseline(), kNewVui))), kPps, sps_b_out, kSlice})});
  // One SPS failing to rebuild must not stop later SPS units in the same stream from being
  // rewritten.
  c.push_back({"an SPS that cannot be rebuilt beside one that can",
               cat({sps_nal(rbsp(scaling)), kPps, sps_b_in}), cat({sps_nal(rbsp(scaling)), kPps, sps_b_out})});

  // pic_width_in_mbs_minus1 = 2^24 - 1 puts 24 zero bits in the copied fields, which need
  // emulation prevention on the way in and again on the way out.
  const Bytes esc_in_rbsp = rbsp(with(baseline(16777215u), "1" "1010"));
  const Bytes esc_out_rbsp = rbsp(with(baseline(16777215u), kNewVui));
  // These checks make sure both fixtures really contain escapable bytes; otherwise the case would
  // pass without testing escaping.
  EXPECT_NE(escape_ref(esc_in_rbsp), esc_in_rbsp);
  EXPECT_NE(escape_ref(esc_out_rbsp), esc_out_rbsp);
  c.push_back({"emulation prevention removed and inserted", sps_nal(esc_in_rbsp), sps_nal(esc_out_rbsp)});

  c.push_back({"start code at the very end ends the SPS and is copied",
               cat({sps_nal(rbsp(with(baseline(), "0"))), kStart3}),
               cat({sps_nal(rbsp(with(baseline(), kNewVui))), kStart3})});
  c.push_back({"4-byte start code at the very end",
               cat({sps_nal(rbsp(with(baseline(), "0"))), kStart4}),
               cat({sps_nal(rbsp(with(baseline(), kNewVui))), kStart4})});
  // The expected output has no zero byte between the rebuilt SPS and the PPS start code.
  c.push_back({"trailing zero byte before the next start code is dropped with the old VUI",
               cat({sps_nal(rbsp(with(baseline(), "0"))), {0x00}, kPps}),
               cat({sps_nal(rbsp(with(baseline(), kNewVui))), kPps})});
  c.push_back({"slices only: unchanged", cat({kSlice, kSlice}), cat({kSlice, kSlice})});
  // Without a start code, a leading 0x67 is not a NAL header, and the bytes stay as given.
  c.push_back({"no start code at all", {0x67, 0x42, 0x00, 0x1f, 0x00, 0x00}, {0x67, 0x42, 0x00, 0x1f, 0x00, 0x00}});
  c.push_back({"empty unit", {}, {}});
  return c;
}

TEST(RewriteSpsVui, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes out = rewrite_sps_vui(c.in);
    EXPECT_EQ(out, c.want);
    // Idempotence: the rebuilt VUI must be recognised as already wanted, so a second pass gives
    // the same bytes.
    EXPECT_EQ(rewrite_sps_vui(out), out) << "a second pass must change nothing";
    // The rewrite must never create or remove an SPS unit, only change its payload.
    EXPECT_EQ(contains_sps(out), contains_sps(c.in));
  }
}

TEST(ContainsSps, StartCodes) {
  struct Row {
    Bytes unit;
    bool want;
  };
  // Only an SPS header directly behind a 3- or 4-byte start code counts, and the header byte must
  // lie inside the data.
  const Row rows[] = {
      {{0, 0, 1, 0x67}, true},
      {{0, 0, 0, 1, 0x67}, true},
      {{0, 0, 0, 1, 0x27, 0x42}, true},     // nal_ref_idc does not matter
      {{0, 0, 0, 1}, false},                // header byte would be past the end
      {{0x11, 0, 0, 1}, false},
      {{0, 0, 1}, false},
      {{0x67, 0x67, 0x67, 0x67, 0x67}, false},
      {{0, 0, 1, 0x68, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x67}, true},
      {{0, 0, 1, 0x68, 0, 0, 1, 0x65, 0, 0, 0, 1}, false},
      {{0, 0, 1, 0x6F}, false},             // type 15, subset SPS
      {{0, 0, 1, 0x65, 0x00, 0x67}, false}, // 67 not behind a start code
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.unit));
    EXPECT_EQ(contains_sps(r.unit), r.want);
  }
}

TEST(EmulationPrevention, BothWays) {
  EXPECT_EQ(unescape_rbsp(Bytes{0, 0, 3, 0}), (Bytes{0, 0, 0}));
  // The first 03 after two zeros is removed and the second is kept as data; the count then
  // restarts, so the later 00 00 03 01 is unescaped to 00 00 01.
  EXPECT_EQ(unescape_rbsp(Bytes{0, 0, 3, 3, 0, 0, 3, 1}), (Bytes{0, 0, 3, 0, 0, 1}));
  // A single zero before 03 is not an emulation sequence, so nothing is removed.
  EXPECT_EQ(unescape_rbsp(Bytes{0, 3, 0, 0}), (Bytes{0, 3, 0, 0}));
  EXPECT_EQ(escape_rbsp(Bytes{0, 0, 1}), (Bytes{0, 0, 3, 1}));
  EXPECT_EQ(escape_rbsp(Bytes{0, 0, 4}), (Bytes{0, 0, 4}));
  EXPECT_EQ(escape_rbsp(Bytes{0, 0, 0, 0, 0x80}), (Bytes{0, 0, 3, 0, 0, 0x80}));
  // A literal 03 after two zeros must itself be escaped, or unescaping would drop it.
  EXPECT_EQ(escape_rbsp(Bytes{0, 0, 3}), (Bytes{0, 0, 3, 3}));
  // Mixes every byte value from 00 to 03 after zero pairs, and trailing data, to check that
  // unescaping undoes escaping exactly.
  const Bytes tricky = {0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 3, 0x80};
  EXPECT_EQ(unescape_rbsp(escape_rbsp(tricky)), tricky);
}

TEST(RewriteSpsRbsp, AppendsExactlyTheNewVui) {
  // An empty payload cannot be parsed, so no payload is returned.
  EXPECT_FALSE(rewrite_sps_rbsp(Bytes{}));
  const auto out = rewrite_sps_rbsp(rbsp(with(baseline_cropped(), "0")));
  ASSERT_TRUE(out);
  // Because baseline_cropped ends on a byte boundary, the expected bytes show the old flag
  // replaced by kNewVui followed by one stop bit.
  EXPECT_EQ(*out, to_bytes(baseline_cropped().s + kNewVui + "1"));
}

TEST(SpsStep, ReportsOncePerInstance) {
  const Bytes plain = sps_nal(rbsp(with(baseline(), "0")));
  const Bytes rebuilt = sps_nal(rbsp(with(baseline(), kNewVui)));

  // reported is per instance state: it is set by the first call that finds an SPS, whether or not
  // that SPS was changed.
  bool reported = false;
  Bytes unit = kSlice;
  // A unit with no SPS returns nothing and leaves the flag false, so a later SPS still gets
  // reported.
  EXPECT_EQ(apply_sps_step(unit, reported), std::nullopt);  // no SPS: nothing, not even the line
  EXPECT_FALSE(reported);
  EXPECT_EQ(unit, kSlice);

  unit = cat({plain, kPps});
  EXPECT_EQ(apply_sps_step(unit, reported), "цветовая разметка SPS: BT.709");
  EXPECT_TRUE(reported);
  // The unit is rewritten in place, and the PPS after the SPS is kept.
  EXPECT_EQ(unit, cat({rebuilt, kPps}));

  unit = sps_nal(rbsp(scaling_matrix_sps()));
  const Bytes kept = unit;
  // The flag is already set, so even an SPS that cannot be rebuilt gives no second line, and the
  // unit is left as it was.
  EXPECT_EQ(apply_sps_step(unit, reported), std::nullopt);  // already reported for this instance
  EXPECT_EQ(unit, kept);

  bool fresh = false;  // a new instance whose first SPS is already as wanted
  unit = rebuilt;
  // A fresh flag with an SPS that is already as wanted still produces a line, one that differs
  // from the BT.709 line, and the unit bytes stay the same.
  EXPECT_EQ(apply_sps_step(unit, fresh), "цветовая разметка SPS: НЕ изменена");
  EXPECT_TRUE(fresh);
  EXPECT_EQ(unit, rebuilt);
}

}  // namespace
}  // namespace qrvl::sps
