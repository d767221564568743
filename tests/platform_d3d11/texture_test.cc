// Texture storage: copies share bytes until a holder writes, pins keep a reader's picture, and
// memory lent by a caller is used in place and given back.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/d3d11/d3d11.h"

namespace qrvl::d3d11 {
namespace {

Texture2DDesc bgra(uint32_t w, uint32_t h, Usage usage = Usage::kDefault) {
  Texture2DDesc d;
  d.Width = w;
  d.Height = h;
  d.Format = Format::kB8G8R8A8Unorm;
  d.Usage = usage;
  d.BindFlags = usage == Usage::kStaging ? 0 : kBindShaderResource;
  d.CPUAccessFlags = usage == Usage::kStaging ? kCpuAccessRead | kCpuAccessWrite : 0;
  return d;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// The first `n` bytes of a texture.
std::vector<uint8_t> bytes_of(const Texture2D& t, size_t n) { return {t.data(), t.data() + n}; }

struct Fixture {
  DevicePtr device = create_device().value();
  DeviceContextPtr context = device->GetImmediateContext();
  static constexpr uint32_t kW = 16, kH = 4;
  const size_t n = size_t{kW} * kH * 4;  // a pitch of 64 bytes: no padding
  std::vector<uint8_t> picture = pattern(n, 1);

  Texture2DPtr frame() { return device->CreateTexture2D(bgra(kW, kH), picture.data(), kW * 4).value(); }
  Texture2DPtr staging() { return device->CreateTexture2D(bgra(kW, kH, Usage::kStaging)).value(); }
};

TEST(TextureStorage, ACopySharesUntilEitherSideWrites) {
  for (const bool write_copy : {true, false}) {
    SCOPED_TRACE(write_copy ? "the copy is written" : "the source is written");
    Fixture fx;
    auto src = fx.frame();
    auto dst = fx.staging();
    fx.context->CopyResource(*dst, *src);
    EXPECT_EQ(dst->data(), src->data());  // no bytes were copied
    EXPECT_EQ(bytes_of(*dst, fx.n), fx.picture);

    if (write_copy) {
      auto mapped = fx.context->Map(*dst, 0, MapType::kReadWrite, 0);
      ASSERT_TRUE(mapped.ok());
      EXPECT_NE(mapped->pData, src->data());  // the source still relies on its bytes
      EXPECT_EQ(std::vector<uint8_t>(mapped->pData, mapped->pData + fx.n), fx.picture);
      std::memset(mapped->pData, 0, fx.n);
      fx.context->Unmap(*dst, 0);
      EXPECT_EQ(bytes_of(*src, fx.n), fx.picture);
    } else {
      std::memset(src->writable(), 0, fx.n);
      EXPECT_EQ(bytes_of(*dst, fx.n), fx.picture);
    }
  }
}

TEST(TextureStorage, APinKeepsThePictureItWasTakenOn) {
  Fixture fx;
  auto t = fx.frame();
  const uint8_t* first = t->data();
  {
    Pin pin = t->pin();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.data(), first);
    EXPECT_EQ(pin.row_pitch(), t->row_pitch());
    std::memset(t->writable(true), 9, fx.n);  // a whole new picture while the pin is out
    EXPECT_NE(t->data(), first);
    EXPECT_EQ(std::vector<uint8_t>(pin.data(), pin.data() + fx.n), fx.picture);
    EXPECT_EQ(t->data()[0], 9);

    Pin moved = std::move(pin);
    EXPECT_FALSE(pin);  // NOLINT(bugprone-use-after-move): a moved-from pin is empty
    EXPECT_EQ(moved.data(), first);
  }
  // With nobody holding the old bytes, writing goes in place again.
  const uint8_t* now = t->data();
  std::memset(t->writable(), 3, fx.n);
  EXPECT_EQ(t->data(), now);
  // A mapping for reading holds the bytes as a pin does.
  auto staging = fx.staging();
  fx.context->CopyResource(*staging, *t);
  auto mapped = fx.context->Map(*staging, 0, MapType::kRead, 0);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->pData, t->data());
  std::memset(t->writable(true), 4, fx.n);
  EXPECT_EQ(mapped->pData[0], 3);
  fx.context->Unmap(*staging, 0);
}

TEST(TextureStorage, ALoanIsUsedInPlaceAndHandedOverToTheFirstCopy) {
  Fixture fx;
  std::vector<uint8_t> memory = fx.picture;
  Loan loan(fx.device, memory.data(), Fixture::kW * 4, memory.size());
  EXPECT_FALSE(loan.in_use());
  auto lent = loan.texture(bgra(Fixture::kW, Fixture::kH)).value();
  EXPECT_TRUE(loan.in_use());
  EXPECT_EQ(lent->data(), memory.data());
  EXPECT_FALSE(lent->handed_over());

  // A copy takes the picture over: mapping it for writing needs no copy of its own.
  auto staging = fx.staging();
  fx.context->CopyResource(*staging, *lent);
  EXPECT_TRUE(lent->handed_over());
  auto mapped = fx.context->Map(*staging, 0, MapType::kReadWrite, 0);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->pData, memory.data());
  EXPECT_EQ(mapped->RowPitch, Fixture::kW * 4);
  EXPECT_FALSE(loan.take_back());  // a mapping is out on the memory
  fx.context->Unmap(*staging, 0);

  // Given back: the copy keeps its picture in storage of the layer's own, and the memory is the
  // caller's again.
  ASSERT_TRUE(loan.take_back());
  EXPECT_NE(staging->data(), memory.data());
  EXPECT_NE(lent->data(), memory.data());
  std::memset(memory.data(), 0, memory.size());
  EXPECT_EQ(bytes_of(*staging, fx.n), fx.picture);
  EXPECT_FALSE(loan.in_use());  // still held, but no longer on the memory
  EXPECT_TRUE(loan.take_back());
}

TEST(TextureStorage, ALoanGivesBackTheHoldersTheirPicture) {
  Fixture fx;
  std::vector<uint8_t> memory = fx.picture;
  Loan loan(fx.device, memory.data(), Fixture::kW * 4, memory.size());
  auto lent = loan.texture(bgra(Fixture::kW, Fixture::kH)).value();
  {
    Pin pin = lent->pin();
    EXPECT_FALSE(loan.take_back());
    EXPECT_EQ(lent->data(), memory.data());
  }
  ASSERT_TRUE(loan.take_back());
  std::memset(memory.data(), 0, memory.size());
  EXPECT_EQ(bytes_of(*lent, fx.n), fx.picture);

  // A new texture of the loan uses the memory again.
  auto next = loan.texture(bgra(Fixture::kW, Fixture::kH)).value();
  EXPECT_EQ(next->data(), memory.data());
  EXPECT_EQ(bytes_of(*lent, fx.n), fx.picture);

  struct Case {
    const char* name;
    Texture2DDesc d;
  };
  for (const Case& c : {Case{"wider than a row", bgra(Fixture::kW + 1, Fixture::kH)},
                        Case{"more rows than lent", bgra(Fixture::kW, Fixture::kH + 1)},
                        Case{"staging", bgra(Fixture::kW, Fixture::kH, Usage::kStaging)}}) {
    SCOPED_TRACE(c.name);
    auto refused = loan.texture(c.d);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kEInvalidArg);
  }
}

}  // namespace
}  // namespace qrvl::d3d11
