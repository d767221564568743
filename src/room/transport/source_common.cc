/*
 * Shared helpers for the sources a PeerConnection sends. They turn a track source reference into
 * its attach interface, and they hold an element scope that undoes an attach that fails part of
 * the way. They also add RTP header extensions to payloaders and build the RTP caps that announce
 * those extensions and simulcast rids to webrtcbin. Elements made through ElementScope belong to
 * the pipeline.
 */
#include <gst/rtp/rtp.h>

#include <memory>

#include "room/transport/source_internal.h"

namespace qrvl::room::transport {

AttachableSource* as_attachable(const TrackSourceRef& ref) {
  // Works for whichever smart pointer the variant holds; the dynamic_cast gives null when that
  // source does not implement AttachableSource.
  return std::visit([](const auto& p) -> AttachableSource* { return dynamic_cast<AttachableSource*>(p.get()); },
                    ref);
}

ElementScope::~ElementScope() {
  if (kept_) return;
  // Each element is stopped before it leaves the bin, last made first, so nothing is removed while
  // still running.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
    gst_element_set_state(*it, GST_STATE_NULL);
    gst_bin_remove(bin_, *it);
  }
}

GstElement* ElementScope::make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) return nullptr;
  // The bin takes the new element's floating reference, so the pointer returned and stored here is
  // borrowed.
  gst_bin_add(bin_, e);
  elements_.push_back(e);
  return e;
}

void add_payloader_extensions(GstElement* payloader, const std::string& rid, std::vector<GstElement*>& mid_exts,
                              bool twcc) {
  auto add = [&](const char* uri, int id) -> GstRTPHeaderExtension* {
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
    if (!ext) return nullptr;
    gst_rtp_header_extension_set_id(ext, id);
    g_signal_emit_by_name(payloader, "add-extension", ext);
    return ext;
  };
  // The mid extension's reference is kept in mid_exts so its mid can be set later; the rid and
  // TWCC references below are dropped once added.
  if (GstRTPHeaderExtension* mid = add(kUriMid, kExtMid)) mid_exts.push_back(GST_ELEMENT(mid));
  if (!rid.empty()) {
    if (GstRTPHeaderExtension* r = add(kUriRid, kExtRid)) {
      g_object_set(r, "rid", rid.c_str(), nullptr);
      gst_object_unref(r);
    }
  }
  if (twcc)
    if (GstRTPHeaderExtension* t = add(kUriTwcc, kExtTwcc)) gst_object_unref(t);
}

GstCaps* rtp_caps(const char* media, const char* encoding, int clock_rate, int payload,
                  const std::vector<std::string>& rids, bool twcc, const char* extra_fields) {
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media, "encoding-name",
                                      G_TYPE_STRING, encoding, "clock-rate", G_TYPE_INT, clock_rate, "payload",
                                      G_TYPE_INT, payload, nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  // The extmap-N numbers match kExtMid, kExtRid, kExtRepairedRid and kExtTwcc (1 to 4), the ids
  // the payloaders stamp.
  gst_structure_set(s, "extmap-1", G_TYPE_STRING, kUriMid, nullptr);
  if (!rids.empty()) {
    gst_structure_set(s, "extmap-2", G_TYPE_STRING, kUriRid, "extmap-3", G_TYPE_STRING, kUriRepairedRid, nullptr);
    std::string list = "send ";
    for (size_t i = 0; i < rids.size(); ++i) {
      gst_structure_set(s, ("rid-" + rids[i]).c_str(), G_TYPE_STRING, "send", nullptr);
      // For rids {"q","h","f"} this gives "send q;h;f" beside the fields rid-q, rid-h and rid-f,
      // each set to "send".
      list += (i ? ";" : "") + rids[i];
    }
    gst_structure_set(s, "a-simulcast", G_TYPE_STRING, list.c_str(), nullptr);
  }
  if (twcc) gst_structure_set(s, "extmap-4", G_TYPE_STRING, kUriTwcc, nullptr);
  if (extra_fields && *extra_fields) {
    // The "x," prefix gives the text a structure name so it parses. Its fields are then copied
    // over the caps, replacing any of the same name. Text that does not parse is ignored.
    std::string text = std::string("x,") + extra_fields;
    if (GstStructure* extra = gst_structure_from_string(text.c_str(), nullptr)) {
      gst_structure_foreach(
          extra,
          [](GQuark field, const GValue* value, gpointer user) -> gboolean {
            gst_structure_id_set_value(static_cast<GstStructure*>(user), field, value);
            return TRUE;
          },
          s);
      gst_structure_free(extra);
    }
  }
  return caps;
}

}  // namespace qrvl::room::transport
