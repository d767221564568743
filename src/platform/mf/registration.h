#pragma once
// Which transforms this build registers with the platform by default.

namespace qrvl::mf {

class SystemPlatform;

// Registers x264 as this machine's hardware H.264 encoder, so the program takes the H.264 path
// as on a Windows machine with a GPU encoder.
void register_default_transforms(SystemPlatform& platform);

}  // namespace qrvl::mf
