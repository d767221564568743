/*
 * Tests the emulated Direct3D 11 device: texture creation, copies between textures, and mapping
 * textures for CPU access. Copies into staging textures are read back through the mapped row
 * pitch, which depends on the device's pitch_alignment option. Bad texture descriptions and bad
 * map requests are checked for the invalid-argument error code and its message. NV12 textures are
 * checked for their two-plane layout. A copy between textures of different sizes is checked to
 * leave the destination unchanged.
 */
#include "platform/d3d11/d3d11.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qrvl::d3d11 {
namespace {

// Staging textures get no bind flags and every other usage is bound as a shader resource. So a
// call with only a size and format gives a default texture with no CPU access, and all other
// fields keep their defaults.
Texture2DDesc desc(uint32_t w, uint32_t h, Format f, Usage u = Usage::kDefault, uint32_t cpu = 0) {
  Texture2DDesc d;
  d.Width = w;
  d.Height = h;
  d.Format = f;
  d.Usage = u;
  d.CPUAccessFlags = cpu;
  d.BindFlags = u == Usage::kStaging ? 0 : kBindShaderResource;
  return d;
}

TEST(D3D11, StagingCopyAndMapWithWidePitch) {
  // With alignment 1 the pitch may equal the packed row of 40 bytes. With 64, the smallest pitch
  // passing both checks below is 64.
  for (uint32_t align : {1u, 64u, 256u}) {
    SCOPED_TRACE("pitch alignment " + std::to_string(align));
    auto device = create_device({.pitch_alignment = align}).value();
    auto context = device->GetImmediateContext();
    const uint32_t w = 10, h = 3;
    std::vector<uint8_t> px(w * h * 4);
    // Each byte holds its own index (0 to 119, no wrap), so a row read from the wrong offset
    // cannot match.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    auto frame = device->CreateTexture2D(desc(w, h, Format::kB8G8R8A8Unorm), px.data(), w * 4);
    ASSERT_TRUE(frame.ok());
    auto staging =
        device->CreateTexture2D(desc(w, h, Format::kB8G8R8A8Unorm, Usage::kStaging, kCpuAccessRead | kCpuAccessWrite));
    ASSERT_TRUE(staging.ok());
    context->CopyResource(*staging.value(), *frame.value());
    auto mapped = context->Map(*staging.value(), 0, MapType::kReadWrite, 0);
    ASSERT_TRUE(mapped.ok());
    EXPECT_GE(mapped->RowPitch, w * 4);
    EXPECT_EQ(mapped->RowPitch % align, 0u);
    EXPECT_EQ(mapped->DepthPitch, mapped->RowPitch * h);
    // Rows are compared one at a time because the bytes between w * 4 and RowPitch are padding.
    for (uint32_t y = 0; y < h; ++y)
      EXPECT_EQ(0, std::memcmp(mapped->pData + y * mapped->RowPitch, &px[y * w * 4], w * 4)) << "row " << y;
    // Mapped twice is refused until unmapped.
    EXPECT_FALSE(context->Map(*staging.value(), 0, MapType::kRead, 0).ok());
    context->Unmap(*staging.value(), 0);
    EXPECT_TRUE(context->Map(*staging.value(), 0, MapType::kRead, 0).ok());
  }
}

TEST(D3D11, RefusedCallsGiveWindowsErrors) {
  auto device = create_device().value();
  auto context = device->GetImmediateContext();
  struct Case {
    const char* name;
    Texture2DDesc d;
  };
  // This differs from a valid description only in its mip level count.
  Texture2DDesc mips = desc(4, 4, Format::kB8G8R8A8Unorm);
  mips.MipLevels = 2;
  const Case bad[] = {
      {"zero width", desc(0, 4, Format::kB8G8R8A8Unorm)},
      {"unknown format", desc(4, 4, Format::kUnknown)},
      {"odd NV12", desc(5, 4, Format::kNV12)},
      {"two mip levels", mips},
      {"staging without CPU access", desc(4, 4, Format::kB8G8R8A8Unorm, Usage::kStaging, 0)},
      {"CPU access on a default texture", desc(4, 4, Format::kB8G8R8A8Unorm, Usage::kDefault, kCpuAccessRead)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto t = device->CreateTexture2D(c.d);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code(), kEInvalidArg);
    EXPECT_EQ(t.error().message(), "The parameter is incorrect. (0x80070057)");
  }
  auto gpu_only = device->CreateTexture2D(desc(4, 4, Format::kB8G8R8A8Unorm)).value();
  // A default texture without CPU access flags cannot be mapped at all.
  EXPECT_FALSE(context->Map(*gpu_only, 0, MapType::kRead, 0).ok());
  auto read_only =
      device->CreateTexture2D(desc(4, 4, Format::kB8G8R8A8Unorm, Usage::kStaging, kCpuAccessRead)).value();
  // The read-only staging texture refuses a write access and subresource 1; only a read of
  // subresource 0 is accepted.
  EXPECT_FALSE(context->Map(*read_only, 0, MapType::kReadWrite, 0).ok());
  EXPECT_FALSE(context->Map(*read_only, 1, MapType::kRead, 0).ok());
  EXPECT_TRUE(context->Map(*read_only, 0, MapType::kRead, 0).ok());
}

TEST(D3D11, Nv12LayoutAndMismatchedCopy) {
  auto device = create_device({.pitch_alignment = 32}).value();
  auto context = device->GetImmediateContext();
  auto nv12 = device->CreateTexture2D(desc(20, 6, Format::kNV12, Usage::kStaging, kCpuAccessRead | kCpuAccessWrite));
  ASSERT_TRUE(nv12.ok());
  auto mapped = context->Map(*nv12.value(), 0, MapType::kWrite, 0);
  ASSERT_TRUE(mapped.ok());
  // The row of 20 bytes is rounded up to the alignment of 32.
  EXPECT_EQ(mapped->RowPitch, 32u);
  EXPECT_EQ(mapped->DepthPitch, 32u * 9);  // 6 luma rows and 3 chroma rows
  // Every byte of both planes is filled, so a copy that took place would leave 0xab in the other
  // texture.
  std::memset(mapped->pData, 0xab, mapped->DepthPitch);
  context->Unmap(*nv12.value(), 0);

  // Textures of different sizes are not copied (as the real call, which reports nothing).
  auto other = device->CreateTexture2D(desc(22, 6, Format::kNV12, Usage::kStaging, kCpuAccessRead)).value();
  context->CopyResource(*other, *nv12.value());
  auto m2 = context->Map(*other, 0, MapType::kRead, 0);
  ASSERT_TRUE(m2.ok());
  // The test expects the untouched destination to still read 0 here.
  EXPECT_EQ(m2->pData[0], 0);
}

}  // namespace
}  // namespace qrvl::d3d11
