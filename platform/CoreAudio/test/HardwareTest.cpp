/*
 * Drives the device, property and listener calls of CoreAudio against an in-memory model. The
 * fixture resets the model before and after a test, and each test that needs devices adds its own,
 * so no state passes from one test to the next. Plain reads and writes answer at once through a
 * status code. Listener blocks run later on a dispatch queue, so a test that expects calls, or
 * expects none, runs CAControlSettle before it looks at the recorder.
 */
#include <CoreAudio/CoreAudio.h>
#include <CoreAudio/TestControl.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// These tests drive the in-memory model, whatever sound server the machine runs.
[[maybe_unused]] const int kUseModel = setenv("VANTREL_AUDIO_BACKEND", "model", 1);

// The device list and the default output are asked of kAudioObjectSystemObject, the rate of a
// single device. The removal test mixes them up on purpose to get a mismatch.
constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};

// Records every call of a listener block: the queue it ran on and the addresses it got.
struct Recorder {
  std::mutex mutex;
  // Blocks append under the mutex. The tests read without it, which relies on CAControlSettle
  // having waited for pending calls.
  std::vector<std::pair<std::string, std::vector<AudioObjectPropertySelector>>> calls;

  // The block holds a plain pointer to this recorder, so the recorder must outlive every
  // registration. Two calls give two different blocks, although both run the same code.
  AudioObjectPropertyListenerBlock Block() {
    return [this](UInt32 count, const AudioObjectPropertyAddress* addresses) {
      // Copies the selectors out, because the address array belongs to whoever calls the block.
      std::vector<AudioObjectPropertySelector> selectors;
      for (UInt32 i = 0; i < count; ++i) selectors.push_back(addresses[i].mSelector);
      std::lock_guard lock(mutex);
      calls.emplace_back(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), selectors);
    };
  }
};

class CoreAudioHardware : public testing::Test {
 protected:
  void SetUp() override {
    CAControlReset();
    queue = dispatch_queue_create("test.listeners", DISPATCH_QUEUE_SERIAL);
  }
  void TearDown() override {
    // A test may end with listeners still registered on the queue, so the model drops them before
    // the fixture gives up its reference.
    CAControlReset();
    dispatch_release(queue);
  }

  // A range whose two ends are equal admits a single rate, so the default device takes 44100 and
  // 48000 and nothing between. It starts at 44100, which makes a later switch to 48000 a real
  // change.
  static AudioObjectID Add(const char* uid, std::vector<AudioValueRange> rates = {{44100, 44100}, {48000, 48000}}) {
    CAControlDevice device{};
    // Counts bytes without the terminator: "Kopfhörer" gives 10, as ö takes two bytes.
    device.uid = {uid, std::char_traits<char>::length(uid)};
    device.name = {"name", 4};
    device.outputStreams = 2;
    device.nominalRate = 44100;
    // Points into the by-value parameter, so it is good only until Add returns.
    device.rates = rates.data();
    device.rateCount = UInt32(rates.size());
    return CAControlAddDevice(&device);
  }

  dispatch_queue_t queue = nullptr;
  // Destroyed with the fixture, after TearDown has reset the model, so no registered block is left
  // pointing at it.
  Recorder recorder;
};

// Guards the other tests: if the environment setting came too late, their results would say
// nothing about the model.
TEST_F(CoreAudioHardware, TheModelServesWhenAskedFor) {
  EXPECT_STREQ(CAControlBackend(), "model");
}

TEST_F(CoreAudioHardware, ListsReadAsManyWholeItemsAsFit) {
  const AudioObjectID a = Add("a");
  const AudioObjectID b = Add("b");
  const AudioObjectID c = Add("c");
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size), noErr);
  // Three object IDs of four bytes each.
  EXPECT_EQ(size, 12u);
  AudioObjectID ids[3] = {};
  // Eleven bytes hold two whole IDs and three spare bytes. The call succeeds, sets the size to the
  // 8 bytes written and leaves the third slot at 0.
  size = 11;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, ids), noErr);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids[0], a);
  EXPECT_EQ(ids[1], b);
  EXPECT_EQ(ids[2], 0u);
  // Shows that the 0 in the third slot means "not written" and is not the ID of the last device.
  EXPECT_NE(c, 0u);
  Float64 rate = 0;
  // A single value is not cut short the way a list is: 4 bytes for an 8-byte Float64 is an error.
  size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(a, &kRate, 0, nullptr, &size, &rate), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(4242, &kRate, 0, nullptr, &size), kAudioHardwareBadObjectError);
}

TEST_F(CoreAudioHardware, ReadsReturnRetainedStrings) {
  const AudioObjectID a = Add("Kopfhörer");
  const AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef string = nullptr;
  UInt32 size = sizeof string;
  ASSERT_EQ(AudioObjectGetPropertyData(a, &uid, 0, nullptr, &size, &string), noErr);
  ASSERT_NE(string, nullptr);
  // The caller holds the only reference, so the release below is both required and enough to
  // destroy the string.
  EXPECT_EQ(CFGetRetainCount(string), 1);
  // Nine UTF-16 units, although the name was passed in as 10 UTF-8 bytes.
  EXPECT_EQ(CFStringGetLength(string), 9);
  CFRelease(string);
}

TEST_F(CoreAudioHardware, RateWritesMustFitARange) {
  const AudioObjectID a = Add("a", {{44100, 44100}, {88200, 192000}});
  // A range of one rate, a rate inside the wide range, and its upper end, which is included.
  const Float64 rates[] = {44100, 96000, 192000};
  for (Float64 rate : rates) {
    EXPECT_EQ(AudioObjectSetPropertyData(a, &kRate, 0, nullptr, sizeof rate, &rate), noErr) << rate;
  }
  // 48000 falls in the gap between the ranges, 44100.5 shows that rates are not rounded to a
  // nearby one, and 192001 is just past the top.
  const Float64 refused[] = {48000, 44100.5, 192001};
  for (Float64 rate : refused) {
    EXPECT_EQ(AudioObjectSetPropertyData(a, &kRate, 0, nullptr, sizeof rate, &rate),
              kAudioDeviceUnsupportedFormatError)
        << rate;
  }
  // The device would refuse 48000 as a rate too, so getting the size error shows that the size is
  // checked first.
  const Float32 small = 48000;
  EXPECT_EQ(AudioObjectSetPropertyData(a, &kRate, 0, nullptr, sizeof small, &small), kAudioHardwareBadPropertySizeError);
  // The injected status replaces the result of a write that succeeded in the loop above. Setting
  // the status to 0 further down lifts it again.
  CAControlFail(a, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeWildcard, kCAControlSetData, -50);
  EXPECT_EQ(AudioObjectSetPropertyData(a, &kRate, 0, nullptr, sizeof rates[0], &rates[0]), -50);
  CAControlFail(a, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeWildcard, kCAControlSetData, 0);
  EXPECT_EQ(AudioObjectSetPropertyData(a, &kRate, 0, nullptr, sizeof rates[0], &rates[0]), noErr);
}

TEST_F(CoreAudioHardware, ListenersRunOnTheirQueueOncePerNotification) {
  const AudioObjectID a = Add("a");
  AudioObjectPropertyListenerBlock block = recorder.Block();
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDevices, queue, block), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue, block), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(a, &kRate, queue, block), noErr);
  CAControlSetNominalRate(a, 48000);
  CAControlSetNominalRate(a, 48000);  // no change, no notification
  const AudioObjectPropertyAddress both[] = {kDevices, kDefaultOutput};
  // One notification with two addresses, both watched by the same block, must arrive as one call
  // carrying both and not as two calls.
  CAControlNotify(kAudioObjectSystemObject, 2, both);
  CAControlSetDefaultOutput(a);
  CAControlSettle();
  // One call for the rate change, one for the double notification and one for the new default. The
  // queue is serial, so they are recorded in the order they were sent.
  ASSERT_EQ(recorder.calls.size(), 3u);
  for (const auto& call : recorder.calls) EXPECT_EQ(call.first, "test.listeners");
  EXPECT_EQ(recorder.calls[0].second, std::vector{kAudioDevicePropertyNominalSampleRate});
  EXPECT_EQ(recorder.calls[1].second,
            (std::vector{kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice}));
  EXPECT_EQ(recorder.calls[2].second, std::vector{kAudioHardwarePropertyDefaultOutputDevice});
}

TEST_F(CoreAudioHardware, RemovalMatchesObjectAddressQueueAndBlock) {
  const AudioObjectID a = Add("a");
  AudioObjectPropertyListenerBlock block = recorder.Block();
  // Same code and same recorder as the first block, yet a separate block. Removal goes by
  // identity, not by behaviour.
  AudioObjectPropertyListenerBlock lookalike = recorder.Block();
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(a, &kRate, queue, block), noErr);
  dispatch_queue_t otherQueue = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  // Each of these four attempts gets exactly one part of the registration wrong: block, queue,
  // address, then object.
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(a, &kRate, queue, lookalike), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(a, &kRate, otherQueue, block), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(a, &kDevices, queue, block), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kRate, queue, block),
            kAudioHardwareIllegalOperationError);
  // The refused removals must leave the registration in place.
  EXPECT_EQ(CAControlListenerCount(), 1u);
  AudioObjectPropertyListenerBlock copy = block;
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(a, &kRate, queue, copy), noErr) << "a copy is the same block";
  EXPECT_EQ(CAControlListenerCount(), 0u);
  // A real change from 44100, so a listener that was still registered would show up once the model
  // has settled.
  CAControlSetNominalRate(a, 48000);
  CAControlSettle();
  EXPECT_TRUE(recorder.calls.empty());
  dispatch_release(otherQueue);
}

TEST_F(CoreAudioHardware, RemovingTheDefaultDeviceMovesTheDefaultAndDropsItsListeners) {
  const AudioObjectID a = Add("a");
  const AudioObjectID b = Add("b");
  CAControlSetDefaultOutput(a);
  AudioObjectPropertyListenerBlock block = recorder.Block();
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(a, &kRate, queue, block), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue, block), noErr);
  ASSERT_TRUE(CAControlRemoveDevice(a));
  // The rate listener went away with its device, while the one on the system object stays.
  EXPECT_EQ(CAControlListenerCount(), 1u);
  AudioObjectID current = 0;
  UInt32 size = sizeof current;
  // Read before settling, so the new default must be in place by the time the removal returns.
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultOutput, 0, nullptr, &size, &current), noErr);
  EXPECT_EQ(current, b);
  CAControlSettle();
  // Only the move of the default is reported. The rate listener stays silent, and nobody listens
  // to the device list.
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].second, std::vector{kAudioHardwarePropertyDefaultOutputDevice});
}

}  // namespace
