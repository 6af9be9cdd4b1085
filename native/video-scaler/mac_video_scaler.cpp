// The video_scaler addon: runs the system's low-latency super-resolution frame processor over
// decoded frames that the host hands in as planar YUV bytes, and lends the upscaled frames back
// as IOSurface references from a pool of six output buffers. One scaler state serves the whole
// process; one request at a time runs on a Node-API worker, admitted by the `busy` flag.
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <IOSurface/IOSurface.h>
#include <VideoToolbox/VideoToolbox.h>
#include <mach/mach_time.h>
#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "napi_values.hpp"

namespace {

// Output buffers per session. A slot stays taken from the moment a frame is accepted until the
// host releases it, so at most six upscaled frames are outstanding.
constexpr int kSlotCount = 6;
// Both bounds are inclusive and apply to each side of the source frame, not to the upscaled one.
constexpr int32_t kSmallestSide = 96;
constexpr int32_t kLargestSide = 1280;
// Limits how far into the host's scale list Start looks. Skipped entries count too, so [3, 3, 3,
// 3, 2] yields no candidate.
constexpr uint32_t kScalesExamined = 4;
constexpr NSOperatingSystemVersion kScalerSystem{26, 0, 0};

struct Slot {
  CVPixelBufferRef buffer = nullptr;
  // Taken from Process until Release, a failure or teardown. A slot that is inUse but not yet lent
  // is the one the worker is writing into.
  bool inUse = false;
  // The host holds the surface: its use count is up until the loan ends, so that whoever reads
  // the surface's memory on the host's side learns when to stop.
  bool lent = false;
};

struct Scaler {
  // Doubles as the mark of an open session: it is set last in a successful start and cleared by
  // teardown.
  std::shared_ptr<VTFrameProcessor> processor;
  // One buffer serves all frames of a session. Process overwrites it on the host thread, which the
  // busy flag permits just between requests.
  CVPixelBufferRef sourceBuffer = nullptr;
  Slot slots[kSlotCount];
  int32_t width = 0;
  int32_t height = 0;
  uint64_t outputWidth = 0;
  uint64_t outputHeight = 0;
  float scale = 0;
  int64_t frameIndex = 0;
  // Raised by each successful start and left alone by teardown, so a loan from a replaced session
  // can be told from a current one.
  int32_t session = 0;
  // Set on the host thread before work is queued and cleared there by the completion callback.
  // That ordering, rather than a lock, keeps the host thread and the worker from using the
  // processor and source buffer at once.
  bool busy = false;
  // A stop that arrived while a request was running; the completion callback of that request
  // carries it out.
  bool stopRequested = false;
};

// Only the processor reference is released at exit; buffers go with the process.
Scaler scaler;

// Set on the host thread while a start request is queued or running: its worker replaces the
// processor, the slots and the session number, so the host thread leaves those alone meanwhile.
bool startRunning = false;
// Whether a session was open when the running start was called. Until that start completes, the
// host thread answers "is a session open?" from this rather than from the processor, which the
// worker is replacing.
bool sessionOpenAtStart = false;

// Carries one start request across threads. Start fills it in, the worker writes the outcome, and
// StartComplete owns and frees it. An empty error means success; otherwise its text becomes the
// message of the rejected promise.
struct StartWork {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<double> scales;
  std::string error;
  double startMs = 0;
};

struct ProcessWork {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  int32_t slot = -1;
  double scaleMs = 0;
  bool failed = false;
};

bool systemIsNewEnough() {
  return NSProcessInfo::processInfo().isOperatingSystemAtLeastVersion(kScalerSystem);
}

using vantrel::scaler_napi::fail;
using vantrel::scaler_napi::number;

// Milliseconds on the monotonic host clock, for measuring differences. Ticks times numer over
// denom gives nanoseconds: with a timebase of 125/3, 24,000,000 ticks are 1,000,000,000 ns, or
// 1000 ms. The ratio is read once and kept.
double nowMs() {
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{1, 1};
    mach_timebase_info(&info);
    return info;
  }();
  return double(mach_absolute_time()) * double(timebase.numer) / double(timebase.denom) / 1000000.0;
}

// Empty means available. The version test comes first, so the scaler's configuration class is
// consulted just on systems that are new enough to have it.
std::string unavailableReason() {
  if (!systemIsNewEnough()) return "needs-macos-26";
  if (!VTLowLatencySuperResolutionScalerConfiguration::isSupported()) return "unsupported";
  return "";
}

// Labels a buffer with the colour description of its frame. The attachments replace those of the
// frame before, so Process sets them anew on both source and destination. The transfer function is
// the BT.709 one in either case; matrix and primaries differ.
void setMatrix(CVPixelBufferRef buffer, bool bt601) {
  CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey,
                        bt601 ? kCVImageBufferYCbCrMatrix_ITU_R_601_4 : kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buffer, kCVImageBufferColorPrimariesKey,
                        bt601 ? kCVImageBufferColorPrimaries_SMPTE_C : kCVImageBufferColorPrimaries_ITU_R_709_2,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buffer, kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2,
                        kCVAttachmentMode_ShouldPropagate);
}

// Creates a buffer from the attributes the scaler configuration asks for, with the size put in.
// The caller owns the returned reference, which teardown releases; null means creation failed.
CVPixelBufferRef makeBuffer(const std::shared_ptr<const NSDictionary>& attributes, size_t width, size_t height) {
  auto dictionary = NSMutableDictionary::dictionary();
  if (attributes) {
    for (const auto& [key, value] : attributes->entries()) dictionary->setObject(value, key);
  }
  dictionary->setObject(NSNumber::numberWithInteger(int64_t(width)), kCVPixelBufferWidthKey);
  dictionary->setObject(NSNumber::numberWithInteger(int64_t(height)), kCVPixelBufferHeightKey);
  NSObjectRef format = dictionary->objectForKey(kCVPixelBufferPixelFormatTypeKey);
  // The attributes may name one pixel format or a list of acceptable ones; from a list the first
  // is taken.
  if (auto list = std::dynamic_pointer_cast<const NSArray>(format)) {
    format = list->count() > 0 ? list->objectAtIndex(0) : nullptr;
  }
  OSType pixelFormat = 0;
  if (auto value = std::dynamic_pointer_cast<const NSNumber>(format)) pixelFormat = OSType(value->integerValue());
  // An empty properties dictionary is enough to ask for IOSurface backing. Without a surface there
  // would be nothing to lend, and ProcessComplete would reject the frame.
  if (!dictionary->objectForKey(kCVPixelBufferIOSurfacePropertiesKey)) {
    dictionary->setObject(NSMutableDictionary::dictionary(), kCVPixelBufferIOSurfacePropertiesKey);
  }
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, pixelFormat, dictionary.get(), &buffer) !=
      kCVReturnSuccess) {
    return nullptr;
  }
  setMatrix(buffer, false);
  return buffer;
}

// Drops the use count that ProcessComplete raised. The lent flag makes a second call harmless,
// which matters because Start ends the loans and the worker's teardown then passes over the same
// slots. It leaves inUse to the caller.
void endLoan(Slot& slot) {
  if (!slot.lent) return;
  slot.lent = false;
  IOSurfaceDecrementUseCount(CVPixelBufferGetIOSurface(slot.buffer));
}

// Returns the state to "no session". It copes with a half-built state, since each reference is
// checked before its release, so a failed start can use it as well. It must not run while a worker
// is processing a frame; hence Stop defers to the completion callback when busy.
void teardown() {
  if (systemIsNewEnough() && scaler.processor) scaler.processor->endSession();
  scaler.processor = nullptr;
  for (Slot& slot : scaler.slots) {
    // The loan has to end before the buffer is released, because the surface is reached through
    // the buffer.
    endLoan(slot);
    if (slot.buffer != nullptr) CVPixelBufferRelease(slot.buffer);
    slot = Slot{};
  }
  if (scaler.sourceBuffer != nullptr) CVPixelBufferRelease(scaler.sourceBuffer);
  scaler.sourceBuffer = nullptr;
  scaler.height = 0;
  scaler.width = 0;
  scaler.outputHeight = 0;
  scaler.outputWidth = 0;
  scaler.scale = 0;
}

// ---- status, start, stop ----

napi_value Status(napi_env env, napi_callback_info) {
  // Both fields derive from this one string, so the host sees a null reason exactly when available
  // is true.
  const std::string reason = unavailableReason();
  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_value available = nullptr;
  napi_get_boolean(env, reason.empty(), &available);
  napi_set_named_property(env, result, "available", available);
  napi_value text = nullptr;
  if (reason.empty()) {
    napi_get_null(env, &text);
  } else {
    napi_create_string_utf8(env, reason.c_str(), reason.size(), &text);
  }
  napi_set_named_property(env, result, "reason", text);
  return result;
}

// Runs on the worker, so it reports through the work item and makes no Node-API calls. The old
// session goes first, which means a start that fails from there on leaves no session open. The
// processor is published only after its session has started.
void StartExecute(napi_env, void* data) {
  auto* work = static_cast<StartWork*>(data);
  if (!systemIsNewEnough()) {
    work->error = "needs-macos-26";
    return;
  }
  teardown();
  std::shared_ptr<const VTLowLatencySuperResolutionScalerConfiguration> configuration;
  float factor = 0;
  // Candidates are tried in the host's order and the first one the system accepts wins: with [4,
  // 2] and no configuration for 4, the session runs at 2.
  for (double candidate : work->scales) {
    configuration =
        VTLowLatencySuperResolutionScalerConfiguration::initWithFrameWidth(work->width, work->height, float(candidate));
    if (configuration) {
      factor = float(candidate);
      break;
    }
  }
  if (!configuration) {
    work->error = "no-scale-factor";
    return;
  }
  // Rounds halves away from zero: a width of 97 at 1.5 is 145.5 and becomes 146.
  scaler.outputWidth = uint64_t(std::llround(float(work->width) * factor));
  scaler.outputHeight = uint64_t(std::llround(float(work->height) * factor));
  scaler.sourceBuffer = makeBuffer(configuration->sourcePixelBufferAttributes(), size_t(work->width),
                                   size_t(work->height));
  bool allMade = scaler.sourceBuffer != nullptr;
  for (Slot& slot : scaler.slots) {
    slot.buffer = makeBuffer(configuration->destinationPixelBufferAttributes(), scaler.outputWidth,
                             scaler.outputHeight);
    allMade = allMade && slot.buffer != nullptr;
  }
  // The loop above goes on after a failed allocation; teardown then releases whichever buffers
  // were made.
  if (!allMade) {
    teardown();
    work->error = "no-buffers";
    return;
  }
  auto processor = std::make_shared<VTFrameProcessor>();
  const double t0 = nowMs();
  // An exception must not escape into the Node-API worker. The processor is still local here, so
  // teardown has just the buffers to give back.
  try {
    processor->startSessionWithConfiguration(configuration);
  } catch (...) {
    teardown();
    work->error = "start-failed";
    return;
  }
  work->startMs = nowMs() - t0;
  scaler.processor = processor;
  scaler.width = work->width;
  scaler.height = work->height;
  scaler.scale = factor;
  scaler.frameIndex = 0;
  // From here on, Release ignores slot numbers handed out by earlier sessions.
  scaler.session += 1;
}

// Back on the host thread, takes the work item over again and settles the promise. The flags are
// cleared first, so the next request is admitted whether this one succeeded or not.
void StartComplete(napi_env env, napi_status, void* data) {
  std::unique_ptr<StartWork> work(static_cast<StartWork*>(data));
  scaler.busy = false;
  startRunning = false;
  // A stop called during the start closes the session that has just opened. The promise is then
  // rejected with "stopped", unless the start had already failed for a reason of its own, which is
  // kept.
  if (scaler.stopRequested) {
    scaler.stopRequested = false;
    teardown();
    if (work->error.empty()) work->error = "stopped";
  }
  if (work->error.empty()) {
    napi_value result = nullptr;
    napi_create_object(env, &result);
    napi_set_named_property(env, result, "outputWidth", number(env, double(scaler.outputWidth)));
    napi_set_named_property(env, result, "outputHeight", number(env, double(scaler.outputHeight)));
    napi_set_named_property(env, result, "scale", number(env, double(scaler.scale)));
    napi_set_named_property(env, result, "startMs", number(env, work->startMs));
    napi_resolve_deferred(env, work->deferred, result);
  } else {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, work->error.c_str(), work->error.size(), &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, work->deferred, error);
  }
  napi_delete_async_work(env, work->work);
}

// Validates on the host thread and leaves the rest to the worker. A call turned down by these
// checks leaves a session that is already open untouched.
napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (!unavailableReason().empty()) return fail(env, "not available");
  if (scaler.busy) return fail(env, "busy");

  auto work = std::make_unique<StartWork>();
  napi_get_value_int32(env, argv[0], &work->width);
  napi_get_value_int32(env, argv[1], &work->height);
  uint32_t length = 0;
  bool isArray = false;
  napi_is_array(env, argv[2], &isArray);
  if (isArray) napi_get_array_length(env, argv[2], &length);
  for (uint32_t i = 0; i < length && i < kScalesExamined; ++i) {
    napi_value element = nullptr;
    double value = 0;
    if (napi_get_element(env, argv[2], i, &element) != napi_ok) continue;
    if (napi_get_value_double(env, element, &value) != napi_ok) continue;
    // Exact comparison works because 1.5, 2 and 4 have exact binary forms; they also survive the
    // later conversion to float unchanged.
    if (value == 1.5 || value == 2 || value == 4) work->scales.push_back(value);
  }
  // An argument that is not a number leaves its side at 0, which the lower bound turns down.
  if (work->width < kSmallestSide || work->height < kSmallestSide || work->width > kLargestSide ||
      work->height > kLargestSide || work->scales.empty()) {
    return fail(env, "invalid size or scale");
  }

  napi_value promise = nullptr;
  napi_value name = nullptr;
  napi_create_promise(env, &work->deferred, &promise);
  napi_create_string_utf8(env, "videoScalerStart", NAPI_AUTO_LENGTH, &name);
  napi_create_async_work(env, nullptr, name, StartExecute, StartComplete, work.get(), &work->work);
  // The session this start replaces ends its loans here, on the host thread, rather than in the
  // worker's teardown: the host's readers of those surfaces stop before anything frees them.
  for (Slot& slot : scaler.slots) endLoan(slot);
  // These three are set before the work is queued: once it is, the worker may already have cleared
  // the processor that sessionOpenAtStart is read from.
  scaler.busy = true;
  sessionOpenAtStart = scaler.processor != nullptr;
  startRunning = true;
  // Ownership of the work item passes to StartComplete here.
  napi_queue_async_work(env, work.release()->work);
  return promise;
}

// Returns at once in both cases. With a request in flight, the session closes when that request
// completes, and its promise is rejected. Without a session, teardown finds nothing to release.
napi_value Stop(napi_env, napi_callback_info) {
  if (scaler.busy) {
    scaler.stopRequested = true;
  } else {
    teardown();
  }
  return nullptr;
}

// ---- process, release ----

bool copySource(const uint8_t* bytes, size_t length, bool i420) {
  const size_t w = size_t(scaler.width), h = size_t(scaler.height);
  // Chroma has half the resolution, rounded up for odd sides. A 97 x 97 frame has 49 x 49 chroma
  // samples and needs 9409 + 2 * 2401 = 14211 bytes. NV12 and I420 need the same amount.
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (length < w * h + 2 * cw * ch) return false;
  CVPixelBufferRef buffer = scaler.sourceBuffer;
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return false;
  auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  // Rows in the pixel buffer may be padded, while the host's planes are tightly packed, so the
  // copy goes row by row.
  const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  for (size_t y = 0; y < h; ++y) std::memcpy(luma + y * lumaStride, bytes + y * w, w);
  const uint8_t* input = bytes + w * h;
  // The destination keeps Cb and Cr interleaved in one plane, whereas I420 brings them as two
  // planes, Cb first. Cb 10, 20 and Cr 30, 40 become 10, 30, 20, 40.
  if (i420) {
    const uint8_t* cb = input;
    const uint8_t* cr = input + cw * ch;
    for (size_t i = 0; i < ch; ++i) {
      uint8_t* row = chroma + i * chromaStride;
      for (size_t j = 0; j < cw; ++j) {
        row[2 * j] = cb[i * cw + j];
        row[2 * j + 1] = cr[i * cw + j];
      }
    }
  } else {
    // NV12 chroma is interleaved already, so each row of 2 * cw bytes is copied as it is.
    for (size_t i = 0; i < ch; ++i) std::memcpy(chroma + i * chromaStride, input + 2 * cw * i, 2 * cw);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return true;
}

// Runs on the worker with the source buffer and slot that Process prepared. The busy flag keeps
// the host thread from starting another request or tearing the session down meanwhile.
void ProcessExecute(napi_env, void* data) {
  auto* work = static_cast<ProcessWork*>(data);
  if (!systemIsNewEnough()) {
    work->failed = true;
    return;
  }
  // Frame times are nominal, 30 to the second: index 45 stands for 1.5 s. The index advances even
  // if the frame then fails, so times keep rising within a session.
  const CMTime time = CMTimeMake(scaler.frameIndex, 30);
  scaler.frameIndex += 1;
  auto sourceFrame = VTFrameProcessorFrame::initWithBuffer(scaler.sourceBuffer, time);
  auto destinationFrame = VTFrameProcessorFrame::initWithBuffer(scaler.slots[work->slot].buffer, time);
  auto parameters = VTLowLatencySuperResolutionScalerParameters::initWithSourceFrame(sourceFrame, destinationFrame);
  const double t0 = nowMs();
  // Failure is assumed until the processor returns normally, which also covers parameters that
  // could not be created.
  work->failed = true;
  if (parameters) {
    try {
      scaler.processor->processWithParameters(parameters);
      work->failed = false;
    } catch (...) {
      work->failed = true;
    }
  }
  work->scaleMs = nowMs() - t0;
}

// Settles the frame's promise on the host thread. The surface stands for success: it stays null
// when scaling failed or a stop is pending, and both reject the promise.
void ProcessComplete(napi_env env, napi_status, void* data) {
  std::unique_ptr<ProcessWork> work(static_cast<ProcessWork*>(data));
  scaler.busy = false;
  IOSurfaceRef surface = nullptr;
  if (!work->failed && !scaler.stopRequested) surface = CVPixelBufferGetIOSurface(scaler.slots[work->slot].buffer);
  // The host gets no slot number for this frame and could not release it, so the slot is returned
  // here.
  if (surface == nullptr) scaler.slots[work->slot].inUse = false;
  if (scaler.stopRequested) {
    scaler.stopRequested = false;
    teardown();
  }
  if (surface != nullptr) {
    // Matched by the decrement in endLoan, when the host releases the slot or the session ends.
    IOSurfaceIncrementUseCount(surface);
    scaler.slots[work->slot].lent = true;
    napi_value result = nullptr;
    napi_value handle = nullptr;
    // The host receives the pointer's own bytes in native order. No extra reference is taken for
    // it; the slot's buffer keeps the surface alive until teardown.
    const uintptr_t reference = reinterpret_cast<uintptr_t>(surface);
    napi_create_object(env, &result);
    napi_create_buffer_copy(env, sizeof reference, &reference, nullptr, &handle);
    napi_set_named_property(env, result, "ioSurface", handle);
    // The host passes slot and session back to Release to end the loan.
    napi_set_named_property(env, result, "slot", number(env, work->slot));
    napi_set_named_property(env, result, "session", number(env, scaler.session));
    napi_set_named_property(env, result, "scaleMs", number(env, work->scaleMs));
    napi_resolve_deferred(env, work->deferred, result);
  } else {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, "process failed", NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, work->deferred, error);
  }
  napi_delete_async_work(env, work->work);
}

// Admits one frame: checks it against the session, picks a free slot, copies the planes and queues
// the scaling. Everything that can turn the frame down comes before the slot is claimed, so a
// refusal leaves nothing to undo.
napi_value Process(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  // A start that opens the first session leaves none open until it completes: "not started"
  // comes before "busy" then. A start that replaces a session counts as busy.
  const bool sessionOpen = startRunning ? sessionOpenAtStart : scaler.processor != nullptr;
  if (!sessionOpen) return fail(env, "not started");
  if (scaler.busy) return fail(env, "busy");

  bool isTypedArray = false;
  napi_is_typedarray(env, argv[0], &isTypedArray);
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* bytes = nullptr;
  if (isTypedArray) napi_get_typedarray_info(env, argv[0], &type, &length, &bytes, nullptr, nullptr);
  if (!isTypedArray || type != napi_uint8_array) return fail(env, "planes must be a Uint8Array");

  int32_t width = 0;
  int32_t height = 0;
  napi_get_value_int32(env, argv[1], &width);
  napi_get_value_int32(env, argv[2], &height);
  // Buffers and processor are fixed to the session's size; a different frame size takes a new
  // start.
  if (width != scaler.width || height != scaler.height) return fail(env, "frame size changed");

  // Zeroed, so an argument that is not a string reads as empty. Longer strings are cut to seven
  // characters and still cannot match the four-letter format names.
  char format[8] = {};
  char matrix[8] = {};
  size_t written = 0;
  napi_get_value_string_utf8(env, argv[3], format, sizeof format, &written);
  napi_get_value_string_utf8(env, argv[4], matrix, sizeof matrix, &written);
  const bool i420 = std::strcmp(format, "I420") == 0;
  if (!i420 && std::strcmp(format, "NV12") != 0) return fail(env, "unsupported pixel format");

  int slot = -1;
  for (int i = 0; i < kSlotCount && slot < 0; ++i) {
    if (!scaler.slots[i].inUse) slot = i;
  }
  napi_value promise = nullptr;
  // With all six slots taken the promise resolves to null instead of failing. The busy flag stays
  // clear, so the host can try again after a release.
  if (slot < 0) {
    napi_deferred deferred = nullptr;
    napi_value null = nullptr;
    napi_create_promise(env, &deferred, &promise);
    napi_get_null(env, &null);
    napi_resolve_deferred(env, deferred, null);
    return promise;
  }

  // Copied before returning, so the worker does not touch the host's array and the host may reuse
  // it right away.
  if (!copySource(static_cast<const uint8_t*>(bytes), length, i420)) return fail(env, "frame too small");
  // Any matrix name other than "601" is treated as BT.709.
  const bool bt601 = std::strcmp(matrix, "601") == 0;
  setMatrix(scaler.sourceBuffer, bt601);
  setMatrix(scaler.slots[slot].buffer, bt601);
  scaler.slots[slot].inUse = true;

  auto work = std::make_unique<ProcessWork>();
  work->slot = slot;
  napi_value name = nullptr;
  napi_create_promise(env, &work->deferred, &promise);
  napi_create_string_utf8(env, "videoScalerProcess", NAPI_AUTO_LENGTH, &name);
  napi_create_async_work(env, nullptr, name, ProcessExecute, ProcessComplete, work.get(), &work->work);
  scaler.busy = true;
  napi_queue_async_work(env, work.release()->work);
  return promise;
}

// Ends a loan and frees its slot for another frame. Missing arguments stay at -1, which matches
// neither a slot nor a session, as session numbers count up from 0. After a stop the session
// number still matches, but the slot has been reset and endLoan does nothing.
napi_value Release(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  int32_t slot = -1;
  int32_t session = -1;
  napi_get_value_int32(env, argv[0], &slot);
  napi_get_value_int32(env, argv[1], &session);
  // A start in flight ends the session this loan belongs to; its worker owns the slots meanwhile.
  if (startRunning) return nullptr;
  if (slot >= 0 && slot < kSlotCount && session == scaler.session) {
    endLoan(scaler.slots[slot]);
    scaler.slots[slot].inUse = false;
  }
  return nullptr;
}

struct Export {
  const char* name;
  napi_callback function;
};

// The functions the host sees, by name; registration walks this table, so an entry here is all a
// new export needs.
constexpr Export kExports[] = {
    {"status", Status}, {"start", Start}, {"process", Process}, {"release", Release}, {"stop", Stop},
};

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  for (const Export& entry : kExports) {
    napi_value function = nullptr;
    napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.function, nullptr, &function);
    napi_set_named_property(env, exports, entry.name, function);
  }
  return exports;
}

// Tells the runtime which Node-API version the addon expects.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"
