#pragma once
// Rewrites of the SDP text sent to the server only; webrtcbin's own local description stays as it is.
// JSEP (RFC 8829) m-section rules; a=msid per RFC 8830, a=rid / a=simulcast per RFC 8851 / 8853.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qrvl::room::transport {

struct MediaMunge {
  std::string msid_stream;         // empty: leave msid alone
  std::string msid_track;
  std::vector<std::string> rids;   // send rids, low to high; empty: no simulcast
  std::string h264_profile_level_id;  // e.g. "42e01f"; empty: leave fmtp alone
};

// `media[i]` applies to the i-th m-section; sections beyond the list are left alone. Adds a
// media-level a=msid (and rewrites a=ssrc … msid: lines to match), rewrites the H.264
// profile-level-id, names Opus in lower case, makes the a=rid / a=simulcast lines list exactly `rids` in order, and turns
// "port 0 + a=bundle-only" m-lines into port 9 without bundle-only (what most SFUs expect).
std::string munge_offer(const std::string& sdp, const std::vector<MediaMunge>& media);

// The a=mid values of the m-sections, in order ("" for a section without one).
std::vector<std::string> sdp_mids(const std::string& sdp);

// TrickleRequest.candidateInit JSON, built and parsed (RFC 8259 strings with escapes).
std::string candidate_init_json(const std::string& candidate, const std::string& sdp_mid, unsigned mline_index);
struct CandidateInit {
  std::string candidate;  // "candidate:…" (a leading "a=" is removed)
  std::optional<std::string> sdp_mid;
  std::optional<unsigned> sdp_mline_index;
};
std::optional<CandidateInit> parse_candidate_init(const std::string& json);

}  // namespace qrvl::room::transport
