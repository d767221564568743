// Real sequence parameter sets from x264 (through the ffmpeg command line), rewritten and read
// back with ffprobe; decoding before and after must give the same pictures.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sps/sps_rewrite.h"

namespace qrvl::sps {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string probe_colour(const fs::path& path) {
  return run("ffprobe -v error -select_streams v:0 -show_entries "
             "stream=width,height,color_range,color_space,color_transfer,color_primaries "
             "-of default=nw=1 '" + path.string() + "'").out;
}

// Per-frame checksums of the decoded pictures, without the header comments.
std::string decoded_md5(const fs::path& path) {
  const CommandResult r = run("ffmpeg -v error -i '" + path.string() + "' -f framemd5 - 2>&1");
  std::string lines;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    if (r.out[start] != '#') lines += r.out.substr(start, end - start + 1);
    start = end + 1;
  }
  return lines;
}

size_t count_sps(const std::vector<uint8_t>& s) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 7) ++n;
  }
  return n;
}

class X264Sps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").status != 0) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/setup installs them)";
    }
    char tmpl[] = "/tmp/qrvl-sps-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(X264Sps, RewrittenStreamsSignalBt709LimitedAndDecodeTheSame) {
  struct Case {
    const char* name;
    int width, height;
    std::string args;  // input pixel format and x264 settings
  };
  const Case cases[] = {
      {"baseline 640x360", 640, 360, "-pix_fmt yuv420p -profile:v baseline"},
      {"main 1280x720 with B-frames", 1280, 720, "-pix_fmt yuv420p -profile:v main -bf 2"},
      {"high 1920x1080, poc type 2, zero latency", 1920, 1080,
       "-pix_fmt yuv420p -profile:v high -tune zerolatency"},
      {"high 1366x768 with BT.601 tags", 1366, 768,
       "-pix_fmt yuv420p -profile:v high -colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m"},
      {"high full range", 854, 480, "-pix_fmt yuvj420p -profile:v high"},
      {"high interlaced 720x576", 720, 576, "-pix_fmt yuv420p -profile:v high -x264-params interlaced=1"},
      {"high 10-bit", 1280, 720, "-pix_fmt yuv420p10le -profile:v high10"},
      {"high 4:2:2", 640, 480, "-pix_fmt yuv422p -profile:v high422"},
      {"high 4:4:4 lossless", 352, 288, "-pix_fmt yuv444p -profile:v high444 -qp 0"},
      // x264 sends custom matrices in the PPS, which must pass untouched.
      {"high with scaling lists in the PPS", 640, 360, "-pix_fmt yuv420p -profile:v high -x264-params cqm=jvt"},
      {"odd size 202x130 (cropping)", 202, 130, "-pix_fmt yuv420p -profile:v high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "in.h264";
    const fs::path out = dir_ / "out.h264";
    const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" +
                               std::to_string(c.height) + ":rate=30 -frames:v 8 -c:v libx264 -g 4 " + c.args +
                               " -f h264 '" + in.string() + "' 2>&1";
    const CommandResult enc = run(encode);
    ASSERT_EQ(enc.status, 0) << encode << "\n" << enc.out;
    const auto original = read_file(in);
    ASSERT_TRUE(contains_sps(original));
    ASSERT_GE(count_sps(original), 2u) << "-g 4 over 8 frames repeats the SPS";

    const auto rewritten = rewrite_sps_vui(original);
    write_file(out, rewritten);
    EXPECT_EQ(rewrite_sps_vui(rewritten), rewritten);
    EXPECT_EQ(count_sps(rewritten), count_sps(original));

    const std::string size = "width=" + std::to_string(c.width) + "\nheight=" + std::to_string(c.height) + "\n";
    EXPECT_NE(rewritten, original);
    EXPECT_EQ(probe_colour(out), size + "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\n"
                                        "color_primaries=bt709\n");
    const std::string before = decoded_md5(in);
    EXPECT_NE(before, "");
    EXPECT_EQ(decoded_md5(out), before);
  }
}

}  // namespace
}  // namespace qrvl::sps
