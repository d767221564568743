#pragma once
// Opaque names of the CPU-backed Direct3D 11 layer, for headers that only pass references on.

#include <memory>

namespace qrvl::d3d11 {
class Device;
class DeviceContext;
class Texture2D;
using DevicePtr = std::shared_ptr<Device>;
using DeviceContextPtr = std::shared_ptr<DeviceContext>;
using Texture2DPtr = std::shared_ptr<Texture2D>;
}  // namespace qrvl::d3d11
