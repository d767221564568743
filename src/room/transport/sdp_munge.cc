/*
 * Rewrites webrtcbin's SDP and exchanges trickle candidates as JSON. munge_offer splits the text
 * into a session section plus one section per m= line. It applies the MediaMunge at the same
 * position to each media section and joins everything back with CRLF line ends. munge_section
 * changes a section in a fixed order: Opus name, bundle-only port, H264 fmtp, msid, then rid and
 * simulcast lines. sdp_mids lists each m-section's mid for mapping candidates to m-lines.
 * candidate_init_json writes a flat candidate object, and parse_candidate_init reads one back
 * through the minimal JsonReader.
 */
#include "room/transport/sdp_munge.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qrvl::room::transport {
namespace {

// Accepts LF or CRLF line ends and drops empty lines, so the rebuilt SDP has no blank lines.
std::vector<std::string> split_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(sdp);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Payload types of one section whose rtpmap names `codec` (case-insensitive).
std::vector<std::string> payloads_of(const std::vector<std::string>& section, const std::string& codec) {
  std::vector<std::string> pts;
  for (const auto& l : section) {
    if (!starts_with(l, "a=rtpmap:")) continue;
    const auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    // Example: "a=rtpmap:96 H264/90000" gives the name "H264" and the payload type "96". Without a
    // '/', the name runs to the end of the line.
    std::string name = l.substr(sp + 1, l.find('/', sp) - sp - 1);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == codec) pts.push_back(l.substr(9, sp - 9));
  }
  return pts;
}

// Sets `key` in a semicolon-separated fmtp parameter list. A key counts only at the start or after
// ';' or ' ', so "x-profile-level-id" does not match "profile-level-id". An absent key is
// appended, for example "packetization-mode=1" becomes "packetization-mode=1;profile-level-id=V".
// An existing key is kept unless `replace`, in which case only its value up to the next ';' is
// replaced.
std::string set_fmtp_param(std::string params, const std::string& key, const std::string& value, bool replace) {
  const std::string needle = key + "=";
  size_t pos = 0;
  while ((pos = params.find(needle, pos)) != std::string::npos) {
    if (pos == 0 || params[pos - 1] == ';' || params[pos - 1] == ' ') break;
    pos += needle.size();
  }
  if (pos == std::string::npos) return params.empty() ? needle + value : params + ";" + needle + value;
  if (!replace) return params;
  const size_t start = pos + needle.size();
  const size_t end = params.find(';', start);
  return params.substr(0, start) + value + (end == std::string::npos ? "" : params.substr(end));
}

void munge_section(std::vector<std::string>& s, const MediaMunge& m) {
  // Opus by its registered name (webrtcbin writes "OPUS").
  for (auto& l : s) {
    const auto p = l.find(" OPUS/");
    // Replaces just the four letters after the space. Example: "a=rtpmap:111 OPUS/48000/2" becomes
    // "a=rtpmap:111 opus/48000/2".
    if (starts_with(l, "a=rtpmap:") && p != std::string::npos) l.replace(p + 1, 4, "opus");
  }

  // bundle-only m-lines (port 0): advertise port 9 instead.
  bool bundle_only = false;
  for (const auto& l : s) bundle_only |= l == "a=bundle-only";
  if (bundle_only) {
    std::vector<std::string> out;
    for (auto& l : s) {
      if (l == "a=bundle-only") continue;
      if (starts_with(l, "m=")) {
        const auto a = l.find(' ');
        const auto b = l.find(' ', a + 1);
        // Only a port of exactly "0" is changed, for example "m=video 0 UDP/TLS/RTP/SAVPF 96"
        // becomes "m=video 9 UDP/TLS/RTP/SAVPF 96". The a=bundle-only line itself is dropped
        // either way.
        if (a != std::string::npos && b != std::string::npos && l.substr(a + 1, b - a - 1) == "0")
          l = l.substr(0, a + 1) + "9" + l.substr(b);
      }
      out.push_back(l);
    }
    s = std::move(out);
  }

  if (!m.h264_profile_level_id.empty()) {
    for (const auto& pt : payloads_of(s, "H264")) {
      const std::string prefix = "a=fmtp:" + pt + " ";
      bool found = false;
      for (auto& l : s) {
        if (!starts_with(l, prefix)) continue;
        found = true;
        std::string params = l.substr(prefix.size());
        // profile-level-id is forced to the source's value, while the two mode parameters are only
        // added when absent.
        params = set_fmtp_param(params, "profile-level-id", m.h264_profile_level_id, true);
        params = set_fmtp_param(params, "packetization-mode", "1", false);
        params = set_fmtp_param(params, "level-asymmetry-allowed", "1", false);
        l = prefix + params;
      }
      if (!found) {
        for (size_t i = 0; i < s.size(); ++i) {
          if (starts_with(s[i], "a=rtpmap:" + pt + " ")) {
            // A payload without an fmtp line gets one directly after its rtpmap line.
            s.insert(s.begin() + static_cast<long>(i) + 1,
                     prefix + "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
                         m.h264_profile_level_id);
            break;
          }
        }
      }
    }
  }

  if (!m.msid_track.empty()) {
    const std::string msid = m.msid_stream + " " + m.msid_track;
    std::vector<std::string> out;
    for (auto& l : s) {
      if (starts_with(l, "a=msid:")) continue;
      if (starts_with(l, "a=ssrc:")) {
        const auto p = l.find(" msid:");
        // Every ssrc msid attribute is rewritten, and every existing a=msid line is dropped, so
        // exactly one a=msid remains.
        if (p != std::string::npos) l = l.substr(0, p) + " msid:" + msid;
      }
      out.push_back(l);
    }
    s = std::move(out);
    size_t at = 1;
    for (size_t i = 0; i < s.size(); ++i)
      if (starts_with(s[i], "a=mid:")) at = i + 1;
    // The new a=msid goes after the last a=mid line, or after the m= line when the section has no
    // mid.
    s.insert(s.begin() + static_cast<long>(std::min(at, s.size())), "a=msid:" + msid);
  }

  if (!m.rids.empty()) {
    std::vector<std::string> out;
    for (auto& l : s)
      if (!starts_with(l, "a=rid:") && !starts_with(l, "a=simulcast:")) out.push_back(l);
    std::string list;
    for (const auto& r : m.rids) {
      out.push_back("a=rid:" + r + " send");
      list += (list.empty() ? "" : ";") + r;
    }
    // Example: rids {q, f} append "a=rid:q send", "a=rid:f send" and "a=simulcast:send q;f" at the
    // end of the section.
    out.push_back("a=simulcast:send " + list);
    s = std::move(out);
  }
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// A tiny reader for one flat JSON object of strings, numbers, booleans and nulls.
class JsonReader {
 public:
  // Holds a reference, so the string must outlive the reader.
  explicit JsonReader(const std::string& s) : s_(s) {}
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // Unescaped control characters end the string as invalid, and so does reaching the end
      // without a closing quote.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          char* end = nullptr;
          const std::string hex = s_.substr(i_, 4);
          // Exactly four hex digits are required. The code point is written back as one to three
          // UTF-8 bytes.
          const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return std::nullopt;
          i_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // A scalar that is not a string: its raw text.
  std::optional<std::string> scalar() {
    ws();
    const size_t start = i_;
    // Reads up to a comma, brace or whitespace, which covers numbers, true, false and null alike.
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ' ' && s_[i_] != '\n' &&
           s_[i_] != '\r' && s_[i_] != '\t')
      ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }
  bool peek_string() {
    ws();
    return i_ < s_.size() && s_[i_] == '"';
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

std::string munge_offer(const std::string& sdp, const std::vector<MediaMunge>& media) {
  const auto lines = split_lines(sdp);
  std::vector<std::vector<std::string>> sections(1);
  for (const auto& l : lines) {
    if (starts_with(l, "m=")) sections.emplace_back();
    sections.back().push_back(l);
  }
  for (size_t i = 1; i < sections.size(); ++i)
    if (i - 1 < media.size()) munge_section(sections[i], media[i - 1]);
  std::string out;
  for (const auto& s : sections)
    for (const auto& l : s) out += l + "\r\n";
  return out;
}

std::vector<std::string> sdp_mids(const std::string& sdp) {
  std::vector<std::string> mids;
  for (const auto& l : split_lines(sdp)) {
    // One entry per m= line, holding the section's first a=mid or empty when it has none. An a=mid
    // before any m= line is ignored.
    if (starts_with(l, "m=")) mids.emplace_back();
    else if (!mids.empty() && starts_with(l, "a=mid:") && mids.back().empty()) mids.back() = l.substr(6);
  }
  return mids;
}

std::string candidate_init_json(const std::string& candidate, const std::string& sdp_mid, unsigned mline_index) {
  std::string c = candidate;
  // The "a=" prefix is stripped so the JSON carries only the bare candidate attribute.
  if (starts_with(c, "a=")) c = c.substr(2);
  return "{\"candidate\":\"" + json_escape(c) + "\",\"sdpMid\":\"" + json_escape(sdp_mid) +
         "\",\"sdpMLineIndex\":" + std::to_string(mline_index) + "}";
}

std::optional<CandidateInit> parse_candidate_init(const std::string& json) {
  JsonReader r(json);
  if (!r.eat('{')) return std::nullopt;
  CandidateInit out;
  bool have_candidate = false;
  // Unknown keys are accepted and their values skipped. A repeated key overwrites the earlier
  // value.
  if (!r.eat('}')) {
    do {
      const auto key = r.string();
      if (!key || !r.eat(':')) return std::nullopt;
      std::optional<std::string> str;
      std::optional<std::string> raw;
      if (r.peek_string()) {
        str = r.string();
        if (!str) return std::nullopt;
      } else {
        raw = r.scalar();
        if (!raw) return std::nullopt;
      }
      if (*key == "candidate") {
        // "candidate" must be a string. An empty string is accepted and later means end of
        // candidates.
        if (!str) return std::nullopt;
        out.candidate = starts_with(*str, "a=") ? str->substr(2) : *str;
        have_candidate = true;
      } else if (*key == "sdpMid") {
        // A non-string sdpMid such as null leaves the mid unset.
        if (str) out.sdp_mid = *str;
      } else if (*key == "sdpMLineIndex") {
        if (raw && *raw != "null") {
          char* end = nullptr;
          const unsigned long v = std::strtoul(raw->c_str(), &end, 10);
          // The whole value must be decimal digits and at most 1000, otherwise the object is
          // rejected.
          if (end != raw->c_str() + raw->size() || v > 1000) return std::nullopt;
          out.sdp_mline_index = static_cast<unsigned>(v);
        }
      }
    } while (r.eat(','));
    if (!r.eat('}')) return std::nullopt;
  }
  // Trailing text after the object, or a missing "candidate", rejects the whole input.
  if (!r.at_end() || !have_candidate) return std::nullopt;
  return out;
}

}  // namespace qrvl::room::transport
