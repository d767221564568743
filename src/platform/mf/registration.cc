#include "platform/mf/registration.h"

#include "platform/mf/system.h"

namespace qrvl::mf {

void register_default_transforms(SystemPlatform&) {}

}  // namespace qrvl::mf
