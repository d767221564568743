/*
 * Tests probe_encoder and find_hardware_encoder. probe_encoder enters COM's multithreaded
 * apartment, starts Media Foundation, searches for hardware H.264 encoders and prints the first
 * one's friendly name as a status line. A table of rows scripts PlatformDouble's results and
 * checks the returned message, the captured lines, and that every listed activation object is
 * released. Further tests run against the real SystemPlatform with registered transforms. The
 * StartEncoder tests check that start_encoder reports readiness on its channel, and that its
 * thread drops its slot reference once probing fails or stop is set.
 */
#include "encoder/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/status_line.h"
#include "encoder/encoder.h"
#include "encoder/mf_double.h"

namespace qrvl::encoder {
namespace {

using testing::NamedActivate;
using testing::PlatformDouble;

// Records status lines under a mutex, because in the StartEncoder tests the encoder thread prints
// while the test thread reads. The destructor restores the previous sink.
class StatusCapture {
 public:
  StatusCapture() {
    old_ = set_status_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~StatusCapture() { set_status_sink(old_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  StatusSink old_;
};

// The activation object has only a friendly name and no factory, so activating it would fail with
// kFail. The result of set_string is ignored.
mf::ActivatePtr named(std::u16string name) {
  auto a = std::make_shared<NamedActivate>();
  ignore_result(a->set_string(mf::kFriendlyName, std::move(name)));
  return a;
}

TEST(Probe, Rows) {
  struct Row {
    const char* what;
    mf::HResult co_init = mf::kOk;
    mf::HResult startup = mf::kOk;
    std::optional<mf::HResult> enum_failure;
    std::optional<std::vector<mf::ActivatePtr>> listed;
    std::string error;  // empty: success
    std::vector<std::string> lines;
  };
  const std::string head = "[quorval-screenshare] аппаратный H.264-кодировщик: ";
  // Covers kFalse (accepted) and kRpcChangedMode (rejected) from COM, failed start-up or search,
  // an empty or absent list, and a null first entry. For names it covers a missing name, a name
  // cut at its first zero, and invalid UTF-16, which prints as an empty name.
  std::vector<Row> rows = {
      {"one named encoder", mf::kOk, mf::kOk, {}, std::vector{named(u"x264 (software H.264)")}, "",
       {head + "x264 (software H.264)\n"}},
      {"already in the multithreaded apartment", mf::kFalse, mf::kOk, {}, std::vector{named(u"E")}, "",
       {head + "E\n"}},
      {"in a single-threaded apartment", mf::kRpcChangedMode, mf::kOk, {}, std::vector{named(u"E")},
       "CoInitializeEx: 0x80010106", {}},
      {"MFStartup fails", mf::kOk, mf::kMfBadStartupVersion, {}, std::vector{named(u"E")},
       "The caller is using an incorrect version of Media Foundation. (0xC00D36E3)", {}},
      {"MFTEnumEx fails", mf::kOk, mf::kOk, mf::kOutOfMemory, {},
       "Not enough memory resources are available to complete this operation. (0x8007000E)", {}},
      {"no encoder", mf::kOk, mf::kOk, {}, std::vector<mf::ActivatePtr>{}, "аппаратный H.264-кодировщик не найден", {}},
      {"no array", mf::kOk, mf::kOk, {}, std::nullopt, "аппаратный H.264-кодировщик не найден", {}},
      {"first entry absent", mf::kOk, mf::kOk, {}, std::vector<mf::ActivatePtr>{nullptr, named(u"B")},
       "MFTEnumEx вернул пустой activate", {}},
      {"several encoders: the first is named", mf::kOk, mf::kOk, {},
       std::vector{named(u"Первый GPU"), named(u"Second")}, "", {head + "Первый GPU\n"}},
      {"no name", mf::kOk, mf::kOk, {}, std::vector<mf::ActivatePtr>{std::make_shared<NamedActivate>()}, "",
       {head + "<без имени>\n"}},
      {"invalid UTF-16 name", mf::kOk, mf::kOk, {}, std::vector{named(std::u16string(u"ab") + char16_t(0xD800))}, "",
       {head + "\n"}},
      {"name up to its zero", mf::kOk, mf::kOk, {}, std::vector{named(std::u16string(u"ab\0cd", 5))}, "",
       {head + "ab\n"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    PlatformDouble p;
    p.co_init_result = row.co_init;
    p.startup_result = row.startup;
    p.enum_failure = row.enum_failure;
    // Weak references are taken before the list moves into the double, so their expiry can be
    // checked after the probe.
    std::vector<std::weak_ptr<mf::Activate>> alive;
    if (row.listed)
      for (auto& a : *row.listed) alive.push_back(a);
    p.enum_result = std::move(row.listed);  // the double hands over the only references
    StatusCapture capture;
    Status s = probe_encoder(p);
    EXPECT_EQ(s.ok(), row.error.empty());
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), row.error);
    }
    EXPECT_EQ(capture.lines(), row.lines);
    p.enum_result.reset();  // left unused when the probe stopped before the search
    // Every entry must expire, not only the first one the probe read.
    for (auto& w : alive) EXPECT_TRUE(w.expired()) << "an activation object is still referenced";
  }
}

TEST(Probe, CallsInOrderWithTheHardwareSortFlags) {
  PlatformDouble p;
  p.enum_result = std::vector{named(u"E")};
  StatusCapture capture;
  ASSERT_TRUE(probe_encoder(p).ok());
  // The order is COM, then Media Foundation start-up, then the search; the exact argument values
  // are pinned as given.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"CoInitializeEx(0)", "MFStartup(131184,0)", "MFTEnumEx"}));
  EXPECT_EQ(p.enum_flags, 0x44u);
}

TEST(Probe, EveryFindSearchesAfresh) {
  PlatformDouble p;
  p.enum_result = std::vector{named(u"A")};
  // Each call takes whatever enum_result holds at that moment, so the second find sees the newly
  // set list, not a cached result.
  auto first = find_hardware_encoder(p);
  ASSERT_TRUE(first.ok());
  p.enum_result = std::vector{named(u"B")};
  auto second = find_hardware_encoder(p);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second.value()->get_allocated_string(mf::kFriendlyName).value(), u"B");
}

TEST(Probe, SystemPlatformApartmentsAndEmptyRegistry) {
  // Each case gets a fresh thread because COM apartment state belongs to the thread.
  std::thread([] {
    mf::SystemPlatform p;
    EXPECT_EQ(p.co_initialize_ex(mf::kCoinitMultithreaded), mf::kOk);
    // Repeating the same apartment gives kFalse; asking for the other one gives kRpcChangedMode.
    EXPECT_EQ(p.co_initialize_ex(mf::kCoinitMultithreaded), mf::kFalse);
    EXPECT_EQ(p.co_initialize_ex(mf::kCoinitApartmentThreaded), mf::kRpcChangedMode);
    // The thread is already multithreaded, so the probe gets past initialisation and fails only
    // because nothing is registered.
    Status s = probe_encoder(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "аппаратный H.264-кодировщик не найден");
  }).join();
  std::thread([] {
    mf::SystemPlatform p;
    EXPECT_EQ(p.co_initialize_ex(mf::kCoinitApartmentThreaded), mf::kOk);
    Status s = probe_encoder(p);
    ASSERT_FALSE(s.ok());
    // A single-threaded apartment makes the probe's own CoInitializeEx fail, and the failure is
    // reported as a hex code.
    EXPECT_EQ(s.error().message(), "CoInitializeEx: 0x80010106");
  }).join();
}

TEST(Probe, SystemPlatformListsOnlyMatchingHardwareEncodersBestFirst) {
  mf::SystemPlatform p;
  // Registers a video-encoder transform with H.264 output and the given flags, merit and input
  // subtype.
  auto reg = [&](std::u16string name, uint32_t flags, uint32_t merit, mf::Guid in) {
    mf::TransformRegistration r;
    r.category = mf::kCategoryVideoEncoder;
    r.flags = flags;
    r.input_types = {{mf::kMediaTypeVideo, in}};
    r.output_types = {{mf::kMediaTypeVideo, mf::kVideoFormatH264}};
    r.friendly_name = std::move(name);
    r.merit = merit;
    p.register_transform(std::move(r));
  };
  // Only "low" and "high" are hardware with NV12 input. "high" wins on merit (5 over 1), "other
  // input" with merit 8 is excluded by its input type, and "software" is excluded by its flags.
  reg(u"software", mf::kEnumFlagSyncMft, 9, mf::kVideoFormatNv12);
  reg(u"low", mf::kEnumFlagHardware | mf::kEnumFlagAsyncMft, 1, mf::kVideoFormatNv12);
  reg(u"other input", mf::kEnumFlagHardware | mf::kEnumFlagAsyncMft, 8, mf::fourcc_guid(0x32315659));
  reg(u"high", mf::kEnumFlagHardware | mf::kEnumFlagAsyncMft, 5, mf::kVideoFormatNv12);
  // A fresh thread, so COM initialisation starts from a thread in no apartment.
  std::thread([&] {
    StatusCapture capture;
    ASSERT_TRUE(probe_encoder(p).ok());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[quorval-screenshare] аппаратный H.264-кодировщик: high\n"});
  }).join();
}

TEST(StartEncoder, ReportsFalseWhenThereIsNoEncoder) {
  PlatformDouble p;
  // start_encoder takes its platform from this global, so it is cleared before p goes out of
  // scope.
  mf::set_platform_for_testing(&p);
  StopFlag stop = make_stop_flag();
  EncoderHandle handle = start_encoder(std::make_shared<testing::SourceDouble>(), 30, 9'000'000, stop);
  // ready delivers one bool once probing ends; the 5 s bound keeps a thread that never reports
  // from hanging the test.
  auto ready = handle.ready.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  ASSERT_TRUE(handle.slot);
  // The thread ends after a failed probe: the slot loses its second owner.
  for (int i = 0; i < 500 && handle.slot.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handle.slot.use_count(), 1);
  mf::set_platform_for_testing(nullptr);
}

TEST(StartEncoder, ReportsTrueAndRunsUntilStop) {
  PlatformDouble p;
  p.enum_result = std::vector{named(u"E")};
  mf::set_platform_for_testing(&p);
  StatusCapture capture;
  StopFlag stop = make_stop_flag();
  // fps 0 is enough here because no frame is ever submitted.
  EncoderHandle handle = start_encoder(std::make_shared<testing::SourceDouble>(), 0, 9'000'000, stop);
  auto ready = handle.ready.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[quorval-screenshare] аппаратный H.264-кодировщик: E\n"});
  EXPECT_EQ(handle.slot.use_count(), 2) << "the thread keeps running";
  // Setting the shared flag is the only way the running thread is told to end.
  stop->store(true);
  for (int i = 0; i < 500 && handle.slot.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handle.slot.use_count(), 1);
  mf::set_platform_for_testing(nullptr);
}

}  // namespace
}  // namespace qrvl::encoder
