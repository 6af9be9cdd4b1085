// The centres as an MPRIS 2 player on the D-Bus session bus, for Linux desktops. Everything runs
// on one thread of its own (sd-bus on sd-event): the centres only signal an eventfd when they
// change, and this thread reads them, answers the bus and emits the change signals. Commands from
// the bus reach the handlers the way the system's own commands do, on the command queue, and only
// when the command is enabled. With no session bus nothing starts and nothing is reported.
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model.hpp"

namespace mediaplayer {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusName = "org.mpris.MediaPlayer2.vantrel";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// How often a lost or unreachable bus is tried again.
constexpr uint64_t kRetryMicroseconds = 2'000'000;
// A published position further than this from where playback should be counts as a jump.
constexpr double kSeekedThresholdSeconds = 1.0;

// What tells one track from the next.
struct TrackKey {
  std::string title;
  std::string artist;
  std::string album;
  int64_t lengthUs = -1;  // none published
  bool operator==(const TrackKey&) const = default;
};

// The centres as MPRIS shows them.
struct View {
  bool hasTrack = false;
  TrackKey track;
  std::string artUrl;
  const char* status = "Stopped";
  double elapsed = 0;
  double rate = 0;
  std::chrono::steady_clock::time_point infoTime{};
  bool can[kMPControlCommandCount] = {};

  // Seconds, extrapolated from the published elapsed time and rate.
  double PositionAt(std::chrono::steady_clock::time_point now) const {
    double position = elapsed + rate * std::chrono::duration<double>(now - infoTime).count();
    if (track.lengthUs >= 0) position = std::min(position, track.lengthUs / 1e6);
    return std::max(position, 0.0);
  }
};

std::string StringValue(const NSDictionary& info, const char* key) {
  auto text = std::dynamic_pointer_cast<const NSString>(info.objectForKey(key));
  return text ? text->string() : std::string();
}

std::optional<double> NumberValue(const NSDictionary& info, const char* key) {
  auto number = std::dynamic_pointer_cast<const NSNumber>(info.objectForKey(key));
  if (!number || !std::isfinite(number->doubleValue())) return std::nullopt;
  return number->doubleValue();
}

// file:// URI of an absolute path: every byte outside the unreserved set and "/" escaped.
std::string FileUri(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

View ReadView() {
  View view;
  Model& model = TheModel();
  std::shared_ptr<const NSDictionary> info;
  {
    std::lock_guard lock(model.mutex);
    info = model.info;
    view.infoTime = model.infoTime;
    switch (model.playbackState) {
      case MPNowPlayingPlaybackStatePlaying: view.status = "Playing"; break;
      case MPNowPlayingPlaybackStatePaused:
      case MPNowPlayingPlaybackStateInterrupted: view.status = "Paused"; break;
      default: view.status = "Stopped"; break;
    }
    for (int i = 0; i < kMPControlCommandCount; ++i) {
      view.can[i] = model.commands[i].enabled && !model.commands[i].targets.empty();
    }
  }
  if (!info) return view;
  view.hasTrack = true;
  view.track.title = StringValue(*info, MPMediaItemPropertyTitle);
  view.track.artist = StringValue(*info, MPMediaItemPropertyArtist);
  view.track.album = StringValue(*info, MPMediaItemPropertyAlbumTitle);
  if (auto duration = NumberValue(*info, MPMediaItemPropertyPlaybackDuration); duration && *duration > 0) {
    view.track.lengthUs = std::llround(*duration * 1e6);
  }
  view.elapsed = NumberValue(*info, MPNowPlayingInfoPropertyElapsedPlaybackTime).value_or(0);
  view.rate = NumberValue(*info, MPNowPlayingInfoPropertyPlaybackRate).value_or(0);
  auto artwork = std::dynamic_pointer_cast<const MPMediaItemArtwork>(info->objectForKey(MPMediaItemPropertyArtwork));
  if (artwork) {
    auto image = artwork->imageWithSize(artwork->bounds().size);
    if (image && !image->sourcePathForStandIn().empty()) view.artUrl = FileUri(image->sourcePathForStandIn());
  }
  return view;
}

class Player {
 public:
  Player(std::string address, int wakeFd) : address_(std::move(address)), wakeFd_(wakeFd) {}

  void Run() {
    if (sd_event_new(&event_) < 0) return;
    if (sd_event_add_io(event_, nullptr, wakeFd_, EPOLLIN, OnWake, this) >= 0 &&
        sd_event_add_time_relative(event_, &retry_, CLOCK_MONOTONIC, 0, 0, OnRetry, this) >= 0) {
      sd_event_loop(event_);
    }
    Disconnect();
    retry_ = sd_event_source_unref(retry_);
    event_ = sd_event_unref(event_);
  }

  // Any thread: the loop ends at its next turn.
  void Stop() {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

 private:
  // The bus thread's own view of which track is which.
  std::string TrackId(const View& view) {
    if (!view.hasTrack) return kNoTrack;
    if (!lastTrack_ || !(*lastTrack_ == view.track)) {
      lastTrack_ = view.track;
      ++trackNumber_;
    }
    return "/org/vantrel/Track/" + std::to_string(trackNumber_);
  }

  View Current() {
    View view = ReadView();
    trackId_ = TrackId(view);
    return view;
  }

  bool Connect() {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kRootInterface, kRootVtable, this) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kPlayerInterface, kPlayerVtable, this) < 0 ||
        sd_bus_add_filter(bus, nullptr, OnMessage, this) < 0 ||
        sd_bus_request_name_async(bus, nullptr, kBusName, 0, OnNameReply, this) < 0 ||
        sd_bus_attach_event(bus, event_, SD_EVENT_PRIORITY_NORMAL) < 0) {
      sd_bus_flush_close_unref(bus);
      return false;
    }
    bus_ = bus;
    published_ = Published{};
    published_.view = Current();
    published_.valid = true;
    return true;
  }

  // Names are asked for without waiting, so the thread is always free to stop. When another
  // player of ours holds the plain name, this one takes an instance name.
  static int OnNameReply(sd_bus_message* reply, void*, sd_bus_error*) {
    // The bus answers RequestName with 1 when the name is ours, 3 when another holds it.
    constexpr uint32_t kPrimaryOwner = 1;
    constexpr uint32_t kAlreadyOwner = 4;
    uint32_t result = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &result) >= 0 &&
        (result == kPrimaryOwner || result == kAlreadyOwner)) {
      return 0;
    }
    sd_bus* bus = sd_bus_message_get_bus(reply);
    const std::string instance = std::string(kBusName) + ".instance" + std::to_string(getpid());
    sd_bus_request_name_async(bus, nullptr, instance.c_str(), 0, nullptr, nullptr);
    return 0;
  }

  void Disconnect() {
    if (!bus_) return;
    sd_bus_detach_event(bus_);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  void ScheduleRetry(uint64_t microseconds = kRetryMicroseconds) {
    sd_event_source_set_time_relative(retry_, microseconds);
    sd_event_source_set_enabled(retry_, SD_EVENT_ONESHOT);
  }

  static int OnRetry(sd_event_source*, uint64_t, void* userdata) {
    auto* self = static_cast<Player*>(userdata);
    self->Disconnect();
    if (!self->Connect()) self->ScheduleRetry();
    return 0;
  }

  // Only the bus's own note that the connection is gone matters here.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Player*>(userdata);
    // The bus is let go of on the next turn of the loop, not inside its own callback.
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) self->ScheduleRetry(0);
    return 0;
  }

  static int OnWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    auto* self = static_cast<Player*>(userdata);
    if (self->stopping_) return sd_event_exit(self->event_, 0);
    self->EmitChanges();
    return 0;
  }

  void EmitChanges() {
    if (!bus_ || !published_.valid) return;
    const auto now = std::chrono::steady_clock::now();
    const View before = published_.view;
    const std::string beforeId = trackId_;
    const View after = Current();
    std::vector<const char*> names;
    if (beforeId != trackId_ || before.track != after.track || before.artUrl != after.artUrl) {
      names.push_back("Metadata");
    }
    if (std::string(before.status) != after.status) names.push_back("PlaybackStatus");
    if (ShownRate(before) != ShownRate(after)) names.push_back("Rate");
    if (CanPlay(before) != CanPlay(after)) names.push_back("CanPlay");
    if (CanPause(before) != CanPause(after)) names.push_back("CanPause");
    if (before.can[kMPControlPreviousTrack] != after.can[kMPControlPreviousTrack]) names.push_back("CanGoPrevious");
    if (before.can[kMPControlNextTrack] != after.can[kMPControlNextTrack]) names.push_back("CanGoNext");
    if (before.can[kMPControlChangePlaybackPosition] != after.can[kMPControlChangePlaybackPosition]) {
      names.push_back("CanSeek");
    }
    published_.view = after;
    if (!names.empty()) {
      std::vector<char*> list;
      for (const char* name : names) list.push_back(const_cast<char*>(name));
      list.push_back(nullptr);
      sd_bus_emit_properties_changed_strv(bus_, kObjectPath, kPlayerInterface, list.data());
    }
    // Same track, but the published position is not where playback would have got to.
    if (beforeId == trackId_ && after.hasTrack && after.infoTime != before.infoTime &&
        std::fabs(after.PositionAt(now) - before.PositionAt(now)) > kSeekedThresholdSeconds) {
      sd_bus_emit_signal(bus_, kObjectPath, kPlayerInterface, "Seeked", "x", int64_t(std::llround(after.PositionAt(now) * 1e6)));
    }
  }

  // The toggle command also starts and pauses playback.
  static bool CanPlay(const View& v) { return v.can[kMPControlPlay] || v.can[kMPControlTogglePlayPause]; }
  static bool CanPause(const View& v) { return v.can[kMPControlPause] || v.can[kMPControlTogglePlayPause]; }
  // MPRIS has no rate 0: a paused player reports its normal rate and says Paused.
  static double ShownRate(const View& v) { return v.rate > 0 ? v.rate : 1.0; }

  // Properties.

  static int GetPlayerProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void* userdata, sd_bus_error*) {
    auto* self = static_cast<Player*>(userdata);
    const View view = self->Current();
    const std::string name = property;
    if (name == "PlaybackStatus") return sd_bus_message_append(reply, "s", view.status);
    if (name == "Rate") return sd_bus_message_append(reply, "d", ShownRate(view));
    if (name == "Position") {
      return sd_bus_message_append(reply, "x", int64_t(std::llround(view.PositionAt(std::chrono::steady_clock::now()) * 1e6)));
    }
    if (name == "Metadata") return self->AppendMetadata(reply, view);
    if (name == "CanPlay") return sd_bus_message_append(reply, "b", int(CanPlay(view)));
    if (name == "CanPause") return sd_bus_message_append(reply, "b", int(CanPause(view)));
    if (name == "CanGoNext") return sd_bus_message_append(reply, "b", int(view.can[kMPControlNextTrack]));
    if (name == "CanGoPrevious") return sd_bus_message_append(reply, "b", int(view.can[kMPControlPreviousTrack]));
    if (name == "CanSeek") return sd_bus_message_append(reply, "b", int(view.can[kMPControlChangePlaybackPosition]));
    return -ENOENT;
  }

  int AppendMetadata(sd_bus_message* reply, const View& view) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", trackId_.c_str());
    if (r >= 0 && view.hasTrack) {
      r = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", view.track.title.c_str());
      if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "xesam:artist", "as", 1, view.track.artist.c_str());
      if (r >= 0 && !view.track.album.empty()) {
        r = sd_bus_message_append(reply, "{sv}", "xesam:album", "s", view.track.album.c_str());
      }
      if (r >= 0 && view.track.lengthUs >= 0) {
        r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x", view.track.lengthUs);
      }
      if (r >= 0 && !view.artUrl.empty()) r = sd_bus_message_append(reply, "{sv}", "mpris:artUrl", "s", view.artUrl.c_str());
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }

  static int GetTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int GetFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }
  static int GetOne(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", 1.0);
  }
  static int GetIdentity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Vantrel");
  }
  static int GetNone(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  // Methods. A command that is disabled, or has no handler, does nothing, as MPRIS asks.

  static int Reply(sd_bus_message* m) { return sd_bus_reply_method_return(m, ""); }
  static int Command(sd_bus_message* m, MPControlCommand command) {
    Send(command, false, 0, false, nullptr);
    return Reply(m);
  }
  static int Nothing(sd_bus_message* m, void*, sd_bus_error*) { return Reply(m); }
  static int Play(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlPlay); }
  static int Pause(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlPause); }
  static int PlayPause(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlTogglePlayPause); }
  static int Next(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlNextTrack); }
  static int Previous(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlPreviousTrack); }
  // The system has no stop command; pausing is the closest the host understands.
  static int Stop(sd_bus_message* m, void*, sd_bus_error*) { return Command(m, kMPControlPause); }

  static int Seek(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int64_t offset = 0;
    int r = sd_bus_message_read(m, "x", &offset);
    if (r < 0) return r;
    const View view = static_cast<Player*>(userdata)->Current();
    if (view.hasTrack) {
      const double target = std::max(0.0, view.PositionAt(std::chrono::steady_clock::now()) + offset / 1e6);
      Send(kMPControlChangePlaybackPosition, true, target, false, nullptr);
    }
    return Reply(m);
  }

  static int SetPosition(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* track = nullptr;
    int64_t position = 0;
    int r = sd_bus_message_read(m, "ox", &track, &position);
    if (r < 0) return r;
    auto* self = static_cast<Player*>(userdata);
    const View view = self->Current();
    // A request about a track that is no longer current is stale and ignored, as MPRIS asks;
    // so is a position outside the track.
    const bool inTrack = position >= 0 && (view.track.lengthUs < 0 || position <= view.track.lengthUs);
    if (view.hasTrack && self->trackId_ == track && inTrack) {
      Send(kMPControlChangePlaybackPosition, true, position / 1e6, false, nullptr);
    }
    return Reply(m);
  }

  static int OpenUri(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "Opening URIs is not supported");
  }

  static constexpr uint64_t kEmits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
  static constexpr uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;

  static inline const sd_bus_vtable kRootVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Raise", "", "", Nothing, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Quit", "", "", Nothing, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("CanQuit", "b", GetFalse, 0, kConst),
      SD_BUS_PROPERTY("CanRaise", "b", GetFalse, 0, kConst),
      SD_BUS_PROPERTY("HasTrackList", "b", GetFalse, 0, kConst),
      SD_BUS_PROPERTY("Identity", "s", GetIdentity, 0, kConst),
      SD_BUS_PROPERTY("SupportedUriSchemes", "as", GetNone, 0, kConst),
      SD_BUS_PROPERTY("SupportedMimeTypes", "as", GetNone, 0, kConst),
      SD_BUS_VTABLE_END,
  };

  static inline const sd_bus_vtable kPlayerVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Next", "", "", Next, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Previous", "", "", Previous, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Pause", "", "", Pause, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("PlayPause", "", "", PlayPause, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Stop", "", "", Stop, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Play", "", "", Play, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Seek", "x", "", Seek, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetPosition", "ox", "", SetPosition, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("OpenUri", "s", "", OpenUri, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("Seeked", "x", 0),
      SD_BUS_PROPERTY("PlaybackStatus", "s", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("Rate", "d", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("Metadata", "a{sv}", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("Volume", "d", GetOne, 0, kConst),
      SD_BUS_PROPERTY("Position", "x", GetPlayerProperty, 0, 0),
      SD_BUS_PROPERTY("MinimumRate", "d", GetOne, 0, kConst),
      SD_BUS_PROPERTY("MaximumRate", "d", GetOne, 0, kConst),
      SD_BUS_PROPERTY("CanGoNext", "b", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("CanGoPrevious", "b", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("CanPlay", "b", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("CanPause", "b", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("CanSeek", "b", GetPlayerProperty, 0, kEmits),
      SD_BUS_PROPERTY("CanControl", "b", GetTrue, 0, kConst),
      SD_BUS_VTABLE_END,
  };

  struct Published {
    bool valid = false;
    View view;
  };

  const std::string address_;
  const int wakeFd_;
  std::atomic<bool> stopping_{false};
  sd_event* event_ = nullptr;
  sd_event_source* retry_ = nullptr;
  sd_bus* bus_ = nullptr;
  Published published_;
  std::optional<TrackKey> lastTrack_;
  uint64_t trackNumber_ = 0;
  std::string trackId_ = kNoTrack;
};

}  // namespace

namespace {

// Kept for the life of the process; the thread is stopped and joined when the process exits, so
// that no bus thread runs while the process is torn down.
Player* gPlayer = nullptr;
std::thread* gThread = nullptr;

void StopAtExit() {
  gPlayer->Stop();
  if (gThread->joinable()) gThread->join();
}

}  // namespace

void StartPublishing() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return;
    gPlayer = new Player(address, wakeFd);
    {
      Model& model = TheModel();
      std::lock_guard lock(model.mutex);
      model.changed = [wakeFd] {
        const uint64_t one = 1;
        // A full counter already means "changed".
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
      };
    }
    gThread = new std::thread([] { gPlayer->Run(); });
    std::atexit(StopAtExit);
  });
}

}  // namespace mediaplayer
