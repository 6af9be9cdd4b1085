// MusicUnderstanding stand-in: the music analysis session and its result types, backed by a real
// engine (FFmpeg decoding through AVFoundation, qm-dsp for rhythm, structure and key).
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AVFoundation/AVFoundation.h"
#include "CoreMedia/CoreMedia.h"

// A value that holds over a span of the track (the session's RangedValue).
template <typename Value>
struct MusicUnderstandingRangedValue {
  CMTimeRange range;
  Value value;
};

enum class AnalysisType { rhythm, structure, instrumentActivity, key };

struct RhythmResult {
  std::optional<float> beatsPerMinute;
  std::vector<CMTime> beats;
  std::vector<CMTime> bars;
};

struct StructureResult {
  std::vector<CMTimeRange> phrases;
  std::vector<CMTimeRange> segments;
  std::vector<CMTimeRange> sections;
};

struct InstrumentActivityResult {
  struct Instrument {
    std::string rawValue;
    static Instrument vocal() { return {"vocal"}; }
    static Instrument drum() { return {"drum"}; }
    static Instrument bass() { return {"bass"}; }
    bool operator<(const Instrument& other) const { return rawValue < other.rawValue; }
    bool operator==(const Instrument& other) const { return rawValue == other.rawValue; }
  };
  std::map<Instrument, std::vector<CMTimeRange>> ranges;
};

struct KeyResult {
  // Declaration order matters to readers that name tonics by position.
  enum class Tonic { aFlat, aSharp, a, bFlat, b, c, cSharp, d, dFlat, dSharp, eFlat, e, f, fSharp, g, gFlat, gSharp };
  enum class Mode { major, minor };
  struct KeySignature {
    Tonic tonic;
    Mode mode;
  };
  // Regions of one key, in the order the engine found them.
  std::vector<MusicUnderstandingRangedValue<KeySignature>> ranges;
};

// Thrown when the analysis itself cannot run (as opposed to the file failing to open or decode).
class MusicUnderstandingError : public std::exception {
 public:
  enum Code { analysisFailed = 1, cancelled = 2 };
  MusicUnderstandingError(Code code, std::string description);
  Code code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

class MusicUnderstandingSession {
 public:
  template <typename Value>
  using RangedValue = MusicUnderstandingRangedValue<Value>;

  struct SessionResult {
    std::optional<RhythmResult> rhythm;
    std::optional<StructureResult> structure;
    std::optional<InstrumentActivityResult> instrumentActivity;
    std::optional<KeyResult> key;
  };

  // Opens the asset for analysis. Throws when the asset cannot be read: CocoaError for a missing
  // or unreadable file, AVError for a file without decodable audio.
  explicit MusicUnderstandingSession(std::shared_ptr<const AVURLAsset> asset);
  ~MusicUnderstandingSession();
  MusicUnderstandingSession(const MusicUnderstandingSession&) = delete;
  MusicUnderstandingSession& operator=(const MusicUnderstandingSession&) = delete;

  // Runs the requested analyses in one pass over the audio. A kind that finds nothing (silence,
  // audio too short) is absent from the result rather than an error.
  SessionResult analyze(const std::set<AnalysisType>& types);

 private:
  std::shared_ptr<const AVURLAsset> asset_;
  std::unique_ptr<AVAssetReader> reader_;
};
