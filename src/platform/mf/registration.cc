/*
 * Adds the x264 encoder's registration to the given platform's transform registry.
 */
#include "platform/mf/registration.h"

#include "platform/mf/system.h"
#include "platform/mf/x264_transform.h"

namespace qrvl::mf {

void register_default_transforms(SystemPlatform& platform) { platform.register_transform(x264_encoder_registration()); }

}  // namespace qrvl::mf
