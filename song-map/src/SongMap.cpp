/*
 * Turns one audio file into a compact JSON document, followed by a newline, on standard output.
 * run checks the arguments and the system version, then has analyse do the work on a second thread
 * and waits for its status. analyse opens the asset, runs the session and serialises what songMap
 * builds from the result, whose times pass through the same filtering and rounding helpers. An
 * exception in one of these three stages becomes a line on standard error and status 1, while
 * wrong usage gives 2 and an unsupported system 3.
 */
#include "SongMap.h"

#include <cxxabi.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <typeinfo>

namespace songmap {

namespace {

constexpr const char* kUsage = "usage: vantrel-song-map <file>\n";

// Note names of KeyResult::Tonic, in the enumeration's declaration order.
constexpr std::array<const char*, 17> kTonicNames = {"Ab", "A#", "A",  "Bb", "B",  "C", "C#", "D", "Db",
                                                     "D#", "Eb", "E",  "F",  "F#", "G", "Gb", "G#"};

void writeText(const std::shared_ptr<NSFileHandle>& handle, const std::string& text) {
  handle->writeData(*NSData::dataWithBytes(text.data(), text.size()));
}

// Call this only inside a catch block: the type name comes from the exception being handled, and
// outside a handler it would be just "Error".
void reportFailure() {
  writeText(NSFileHandle::fileHandleWithStandardError(), "analysis failed: " + currentErrorTypeName() + "\n");
}

// Seconds of a time that is numeric and gives finite, non-negative seconds; nothing otherwise.
std::optional<double> usableSeconds(CMTime time) {
  // The flags alone do not settle it: a time with timescale 0 can count as numeric and still give
  // no finite seconds, hence the second check below.
  if (!CMTIME_IS_NUMERIC(time)) return std::nullopt;
  double seconds = CMTimeGetSeconds(time);
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

NSObjectRef number(double value) { return NSNumber::numberWithDouble(value); }

NSObjectRef numberList(const std::vector<double>& values) {
  auto list = NSMutableArray::array();
  for (double v : values) list->addObject(number(v));
  return list;
}

NSObjectRef pairList(const std::vector<std::array<double, 2>>& pairs) {
  auto list = NSMutableArray::array();
  for (const auto& [start, end] : pairs) list->addObject(NSArray::arrayWithArray({number(start), number(end)}));
  return list;
}

}  // namespace

// For example 2.0625 s becomes 2062.5, rounds to 2063 and gives 2.063.
double roundToMillisecond(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::vector<double> times(const std::vector<CMTime>& list) {
  std::vector<double> out;
  for (const CMTime& time : list) {
    std::optional<double> seconds = usableSeconds(time);
    if (!seconds) continue;
    double rounded = roundToMillisecond(*seconds);
    // The comparison uses rounded values and the last one kept. After 0.5, a time of 0.4996 also
    // rounds to 0.5 and stays as a repeat; after 1.0, a time of 0.9 is dropped and the next one is
    // again compared with 1.0.
    if (!out.empty() && rounded < out.back()) continue;
    out.push_back(rounded);
  }
  return out;
}

std::vector<std::array<double, 2>> ranges(const std::vector<CMTimeRange>& list) {
  std::vector<CMTimeRange> sorted = list;
  // Sorting compares the exact times, before rounding and before unusable ranges are dropped, so
  // starts that differ by less than a millisecond still come out in their true order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CMTimeRange& a, const CMTimeRange& b) {
    return CMTimeCompare(a.start, b.start) < 0;
  });
  std::vector<std::array<double, 2>> out;
  for (const CMTimeRange& range : sorted) {
    std::optional<double> start = usableSeconds(range.start);
    std::optional<double> end = usableSeconds(CMTimeRangeGetEnd(range));
    if (!start || !end) continue;
    double s = roundToMillisecond(*start), e = roundToMillisecond(*end);
    // Checked after rounding: a range from 1.0001 to 1.0 has both ends at 1.0 and is kept as an
    // empty range.
    if (s > e) continue;
    out.push_back({s, e});
  }
  return out;
}

// A part that the result lacks still gets its members, as an empty list or, for bpm, as null, so
// the document has the same shape for every result.
std::shared_ptr<const NSDictionary> songMap(const MusicUnderstandingSession::SessionResult& result) {
  // Instruments: the three the song map names, each empty unless the result has it.
  std::vector<std::pair<std::string, std::vector<std::array<double, 2>>>> instruments = {
      {"vocal", {}}, {"drum", {}}, {"bass", {}}};
  if (result.instrumentActivity) {
    for (const auto& [instrument, list] : result.instrumentActivity->ranges) {
      // Raw values are compared exactly, and an instrument that matches none of the three names is
      // left out.
      for (auto& entry : instruments)
        if (instrument.rawValue == entry.first) entry.second = ranges(list);
    }
  }

  auto keys = NSMutableArray::array();
  if (result.key) {
    // Key regions get the same end checks as ranges() but are not sorted; they keep the order of
    // the result.
    for (const auto& region : result.key->ranges) {
      std::optional<double> start = usableSeconds(region.range.start);
      std::optional<double> end = usableSeconds(CMTimeRangeGetEnd(region.range));
      if (!start || !end) continue;
      double s = roundToMillisecond(*start), e = roundToMillisecond(*end);
      if (s > e) continue;
      // The cast to an unsigned type turns a negative value into a huge one, so the single bound
      // check below covers both sides of the table.
      auto tonic = static_cast<size_t>(region.value.tonic);
      if (tonic >= kTonicNames.size()) continue;  // not a tonic the framework declares
      // Any mode other than major is written as "minor", including values outside the enumeration.
      const char* mode = region.value.mode == KeyResult::Mode::major ? "major" : "minor";
      keys->addObject(NSArray::arrayWithArray({number(s), number(e), NSString::stringWithUTF8String(kTonicNames[tonic]),
                                               NSString::stringWithUTF8String(mode)}));
    }
  }

  NSObjectRef bpm = NSNull::null();
  if (result.rhythm && result.rhythm->beatsPerMinute) {
    double tempo = static_cast<double>(*result.rhythm->beatsPerMinute);
    // NaN and the infinities have no JSON form and would make serialisation fail; like zero and
    // negative tempos they leave bpm null.
    if (std::isfinite(tempo) && tempo > 0) bpm = number(roundToMillisecond(tempo));
  }

  // Empty lists take the place of a missing rhythm or structure, so those members go through the
  // same conversion calls as real ones.
  static const std::vector<CMTime> noTimes;
  static const std::vector<CMTimeRange> noRanges;
  const auto& rhythm = result.rhythm;
  const auto& structure = result.structure;

  auto map = NSMutableDictionary::dictionary();
  map->setObject(NSNumber::numberWithInteger(1), "v");
  map->setObject(bpm, "bpm");
  map->setObject(numberList(times(rhythm ? rhythm->beats : noTimes)), "beats");
  map->setObject(numberList(times(rhythm ? rhythm->bars : noTimes)), "bars");
  map->setObject(pairList(ranges(structure ? structure->phrases : noRanges)), "phrases");
  map->setObject(pairList(ranges(structure ? structure->segments : noRanges)), "segments");
  map->setObject(pairList(ranges(structure ? structure->sections : noRanges)), "sections");
  for (const auto& [name, list] : instruments) map->setObject(pairList(list), name);
  map->setObject(keys, "keys");
  return map;
}

std::string currentErrorTypeName() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "Error";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  // If demangling fails, the mangled name is used as it is.
  std::string name = status == 0 && demangled ? demangled : type->name();
  // __cxa_demangle allocates its result with malloc and leaves it to the caller; name already
  // holds a copy, and freeing null does nothing.
  std::free(demangled);
  // Drop the qualifiers: the last "::" outside any template argument list starts the name.
  int depth = 0;
  // Stays 0 for a name without qualifiers, such as int. For a::Box<b::Item> the "::" inside the
  // brackets is passed over at depth 1, which leaves Box<b::Item>.
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (depth == 0 && name.compare(i, 2, "::") == 0) cut = i + 2;
  }
  return name.substr(cut);
}

int32_t analyse(const std::string& path) {
  std::unique_ptr<MusicUnderstandingSession> session;
  try {
    // Making the URL can fail too (a relative path when the current folder is gone): that is a
    // failure to open the analysis, not a crash.
    auto url = NSURL::fileURLWithPath(path);
    auto options = NSMutableDictionary::dictionary();
    options->setObject(NSNumber::numberWithBool(true), AVURLAssetPreferPreciseDurationAndTimingKey);
    auto asset = std::make_shared<const AVURLAsset>(url, options);
    session = std::make_unique<MusicUnderstandingSession>(asset);
  } catch (...) {
    reportFailure();
    return 1;
  }

  MusicUnderstandingSession::SessionResult result;
  try {
    // These are the four parts of the result that songMap reads; a part not requested here could
    // not be relied on there.
    result = session->analyze({AnalysisType::rhythm, AnalysisType::structure, AnalysisType::instrumentActivity,
                               AnalysisType::key});
  } catch (...) {
    reportFailure();
    return 1;
  }

  std::shared_ptr<const NSData> data;
  try {
    data = NSJSONSerialization::dataWithJSONObject(songMap(result), 0);
  } catch (...) {
    reportFailure();
    return 1;
  }

  // Output starts only once the whole document is serialised, so a failure in the stages above
  // leaves standard output empty.
  auto out = NSFileHandle::fileHandleWithStandardOutput();
  out->writeData(*data);
  writeText(out, "\n");
  return 0;
}

int32_t SongMapHelper::run(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. An empty path counts as
  // wrong usage.
  if (argc != 2 || argv[1][0] == '\0') {
    writeText(NSFileHandle::fileHandleWithStandardError(), kUsage);
    return 2;
  }
  if (!NSProcessInfo::processInfo().isOperatingSystemAtLeastVersion({27, 0, 0})) return 3;

  // On Linux the nice value belongs to the calling thread and is inherited by threads it creates,
  // so this has to come before the analysis thread starts. The result is ignored: if the call
  // fails, the analysis runs at normal priority.
  setpriority(PRIO_PROCESS, 0, 10);

  // The analysis runs on a thread of its own (the process's lowered priority applies to it), and
  // start-up only waits for its status.
  std::packaged_task<int32_t(std::string)> task(analyse);
  // The future has to be taken before the task is moved into the thread. get() below then blocks
  // until analyse returns, and would rethrow an exception that escaped it.
  std::future<int32_t> status = task.get_future();
  std::thread(std::move(task), std::string(argv[1])).detach();
  return status.get();
}

void SongMapHelper::main(int argc, char** argv) { std::exit(run(argc, argv)); }

}  // namespace songmap
