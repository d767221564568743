#pragma once
// Looking for a hardware H.264 encoder of the Media Foundation layer.

#include "base/error.h"
#include "platform/mf/mf.h"

namespace qrvl::encoder {

// Starts COM (multithreaded apartment) and Media Foundation on the calling thread, finds the
// hardware encoder and prints its name. What it starts stays started for the rest of the process.
Status probe_encoder(mf::Platform& platform = mf::platform());

// The activation object of the best ranked hardware NV12 → H.264 encoder: a fresh search on every
// call. Needs COM and Media Foundation started on the calling thread.
Result<mf::ActivatePtr> find_hardware_encoder(mf::Platform& platform = mf::platform());

}  // namespace qrvl::encoder
