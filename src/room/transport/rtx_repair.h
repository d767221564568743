#pragma once
// Retransmissions of simulcast layers, as RFC 8852 names them: an RTX packet (RFC 4588) carries its
// layer's rid in the repaired-rtp-stream-id extension, never in rtp-stream-id, or a receiver takes it
// for a layer of its own. webrtcbin's RTX sender copies the original packet's extensions as they are.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>

#include <cstdint>
#include <set>
#include <span>

namespace qrvl::room::transport {

// Renames the one-byte (RFC 8285 4.2) or two-byte (4.3) header extension `from` to `to` in an RTP
// packet's extension block, in place; false when the packet carries no such element.
bool rename_header_extension(std::span<uint8_t> packet, uint8_t from, uint8_t to);

// Makes every retransmission that webrtcbin's RTX senders emit from now on carry the repaired-rid
// extension instead of the rid one. Safe to call more than once; false when webrtcbin has no RTX
// sender yet.
bool mark_repaired_streams(GstElement* webrtcbin);

}  // namespace qrvl::room::transport
