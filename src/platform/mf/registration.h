#pragma once
// Which transforms this build registers with the platform by default.

namespace qrvl::mf {

class SystemPlatform;

// Registers this build's default transforms (none yet: the H.264 encoder comes later).
void register_default_transforms(SystemPlatform& platform);

}  // namespace qrvl::mf
