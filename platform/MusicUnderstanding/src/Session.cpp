#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "Activity.h"
#include "Engine.h"
#include "MusicUnderstanding/MusicUnderstanding.h"

using namespace musicunderstanding;

MusicUnderstandingError::MusicUnderstandingError(Code code, std::string description)
    : code_(code), description_(std::move(description)) {}

MusicUnderstandingSession::MusicUnderstandingSession(std::shared_ptr<const AVURLAsset> asset)
    : asset_(std::move(asset)) {
  if (!asset_) throw MusicUnderstandingError(MusicUnderstandingError::analysisFailed, "No asset to analyse");
  // Opening the reader now makes a missing or undecodable file fail here, before any analysis.
  reader_ = std::make_unique<AVAssetReader>(*asset_, kEngineRate);
}

MusicUnderstandingSession::~MusicUnderstandingSession() = default;

namespace {

CMTime timeAt(int64_t sample) { return CMTimeMake(sample, kEngineRate); }

CMTimeRange rangeOf(const Span& span) {
  return CMTimeRangeMake(timeAt(span.start), timeAt(span.end - span.start));
}

std::vector<CMTimeRange> rangesOf(const std::vector<Span>& spans) {
  std::vector<CMTimeRange> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.push_back(rangeOf(s));
  return out;
}

using Chunk = std::shared_ptr<const std::vector<float>>;

// Carries decoded chunks from the decoder to one analyser thread. Bounded, so that decoding
// cannot run far ahead of the slowest analyser and memory stays flat whatever the track's length.
class Pipe {
 public:
  void push(Chunk chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kLimit; });
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // The next chunk, or null once the pipe is closed and empty.
  Chunk pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return nullptr;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  static constexpr size_t kLimit = 32;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  bool closed_ = false;
};

// One analyser on a thread of its own. `consume` sees every chunk; `finish` runs once the stream
// ends. A failure is kept for the session to rethrow, and the thread keeps draining its pipe so
// that the decoder never waits on it.
class Worker {
 public:
  Worker(std::function<void(const std::vector<float>&)> consume, std::function<void()> finish)
      : thread_([this, consume = std::move(consume), finish = std::move(finish)] {
          bool failed = false;
          while (Chunk chunk = pipe_.pop()) {
            if (failed) continue;
            try {
              consume(*chunk);
            } catch (...) {
              error_ = std::current_exception();
              failed = true;
            }
          }
          if (failed || abandoned_) return;
          try {
            finish();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~Worker() { join(); }
  void push(const Chunk& chunk) { pipe_.push(chunk); }
  // Ends the stream; the finish step runs unless `abandon` says the stream is incomplete.
  void join(bool abandon = false) {
    if (!thread_.joinable()) return;
    abandoned_ = abandon;
    pipe_.close();
    thread_.join();
  }
  std::exception_ptr error() const { return error_; }

 private:
  Pipe pipe_;
  std::exception_ptr error_;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;  // last: starts once the members it uses exist
};

KeyResult::Tonic tonicOf(int pitchClass, bool minor) {
  using T = KeyResult::Tonic;
  // Spelled as key signatures usually are: flats for the flat keys, sharps for the sharp ones.
  static const T major[12] = {T::c, T::dFlat, T::d, T::eFlat, T::e, T::f, T::fSharp, T::g, T::aFlat, T::a, T::bFlat, T::b};
  static const T minorKeys[12] = {T::c, T::cSharp, T::d, T::eFlat, T::e, T::f, T::fSharp, T::g, T::gSharp, T::a, T::bFlat, T::b};
  return minor ? minorKeys[pitchClass] : major[pitchClass];
}

}  // namespace

MusicUnderstandingSession::SessionResult MusicUnderstandingSession::analyze(const std::set<AnalysisType>& types) {
  if (!reader_) {
    // One pass per session: the reader is spent after the first analysis; open it again.
    reader_ = std::make_unique<AVAssetReader>(*asset_, kEngineRate);
  }
  bool wantRhythm = types.count(AnalysisType::rhythm) > 0;
  bool wantStructure = types.count(AnalysisType::structure) > 0;
  bool wantKey = types.count(AnalysisType::key) > 0;
  bool wantActivity = types.count(AnalysisType::instrumentActivity) > 0;
  // Phrases are built from bars and activity spans end on beats, so both need the rhythm too.
  bool runRhythm = wantRhythm || wantStructure || wantActivity;

  std::optional<RhythmAnalyser> rhythm;
  std::optional<StructureAnalyser> structure;
  std::optional<KeyAnalyser> key;
  std::optional<ActivityAnalyser> activity;
  if (runRhythm) rhythm.emplace();
  if (wantActivity) activity.emplace();
  if (wantStructure) structure.emplace();
  if (wantKey) key.emplace();

  // The analysers run side by side, each on its own thread, fed by this one as it decodes.
  int64_t total = 0;
  std::optional<Rhythm> beats;
  std::optional<Structure> parts;
  std::optional<std::vector<KeyRegion>> regions;
  std::optional<ActivityMarks> marks;
  {
    std::vector<std::unique_ptr<Worker>> workers;
    if (rhythm) {
      workers.push_back(std::make_unique<Worker>([&](const std::vector<float>& c) { rhythm->push(c.data(), c.size()); },
                                                 [&] { beats = rhythm->finish(); }));
    }
    if (structure) {
      workers.push_back(std::make_unique<Worker>(
          [&](const std::vector<float>& c) { structure->push(c.data(), c.size()); },
          [&] { parts = structure->finish(total); }));
    }
    if (key) {
      workers.push_back(std::make_unique<Worker>([&](const std::vector<float>& c) { key->push(c.data(), c.size()); },
                                                 [&] { regions = key->finish(total); }));
    }
    if (activity) {
      workers.push_back(std::make_unique<Worker>([&](const std::vector<float>& c) { activity->push(c.data(), c.size()); },
                                                 [&] { marks = activity->finish(); }));
    }
    std::unique_ptr<AVAssetReader> reader = std::move(reader_);
    std::exception_ptr decodeError;
    try {
      auto samples = std::make_shared<std::vector<float>>();
      while (reader->copyNextSampleBuffer(*samples)) {
        total += static_cast<int64_t>(samples->size());
        Chunk chunk = std::move(samples);
        for (auto& w : workers) w->push(chunk);
        samples = std::make_shared<std::vector<float>>();
      }
    } catch (...) {
      decodeError = std::current_exception();
    }
    // Joining closes the pipes after the last chunk, so `total` is final when a finish step reads it.
    for (auto& w : workers) w->join(decodeError != nullptr);
    if (decodeError) std::rethrow_exception(decodeError);
    for (auto& w : workers)
      if (w->error()) std::rethrow_exception(w->error());
  }

  SessionResult result;
  if (wantRhythm && beats) {
    RhythmResult r;
    if (beats->bpm > 0) r.beatsPerMinute = static_cast<float>(beats->bpm);
    for (int64_t b : beats->beats) r.beats.push_back(timeAt(b));
    for (int64_t b : beats->bars) r.bars.push_back(timeAt(b));
    result.rhythm = std::move(r);
  }
  if (structure) {
    if (auto& found = parts) {
      if (beats) placeOnBars(*found, beats->bars);
      StructureResult s;
      s.segments = rangesOf(found->segments);
      s.sections = rangesOf(found->sections);
      if (beats) s.phrases = rangesOf(phrasesFromBars(found->segments, beats->bars));
      result.structure = std::move(s);
    }
  }
  if (key) {
    if (regions) {
      KeyResult k;
      for (const KeyRegion& region : *regions) {
        KeyResult::KeySignature signature{tonicOf(region.pitchClass, region.minor),
                                          region.minor ? KeyResult::Mode::minor : KeyResult::Mode::major};
        k.ranges.push_back({rangeOf(region.span), signature});
      }
      result.key = std::move(k);
    }
  }
  if (marks) {
    static const InstrumentActivityResult::Instrument kInstruments[kActivityInstruments] = {
        InstrumentActivityResult::Instrument::vocal(), InstrumentActivityResult::Instrument::drum(),
        InstrumentActivityResult::Instrument::bass()};
    const std::vector<int64_t> none;
    InstrumentActivityResult a;
    for (size_t k = 0; k < kActivityInstruments; ++k)
      a.ranges[kInstruments[k]] = rangesOf(activitySpans(marks->playing[k], beats ? beats->beats : none, beats ? beats->bars : none, total));
    result.instrumentActivity = std::move(a);
  }
  return result;
}
