/*
 * Shows a script what has been published to the now-playing centre and sends remote commands the
 * other way. Info walks the published dictionary and lets Describe tag each value with the kind it
 * was stored as. Commands and Send share kCommandNames, whose positions double as MPControlCommand
 * values. The other functions report the playback state, image loads and the threads that changes
 * came from. Nothing is cached here, so each call reads the state of that moment.
 */
#include <AppKit/TestControl.h>
#include <MediaPlayer/TestControl.h>

#include <cstring>
#include <string>

#include "control.hpp"

namespace control {
namespace {

// The command centre's accessors, without the "Command" suffix.
constexpr const char* kCommandNames[kMPControlCommandCount] = {
    "play", "pause", "togglePlayPause", "previousTrack", "nextTrack", "changePlaybackPosition",
};

MPControlCommand ToCommand(napi_env env, napi_value value) {
  const std::string name = ToString(env, value, "command");
  for (int i = 0; i < kMPControlCommandCount; ++i) {
    // The index of the match becomes the enum value, so kCommandNames must keep the order of
    // MPControlCommand: "pause" sits at index 1 and yields command 1.
    if (name == kCommandNames[i]) return MPControlCommand(i);
  }
  throw ArgumentError("unknown command " + name);
}

napi_value String(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  // The explicit size keeps text with an embedded null character whole.
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

napi_value Null(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

// Wraps a value as { type, value }, so script can tell stored kinds apart that would look the same
// as plain script numbers.
napi_value Entry(napi_env env, const char* type, napi_value value) {
  napi_value entry = nullptr;
  napi_create_object(env, &entry);
  napi_set_named_property(env, entry, "type", String(env, type));
  napi_set_named_property(env, entry, "value", value);
  return entry;
}

napi_value Size(napi_env env, CGSize size) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  napi_set_named_property(env, object, "width", Number(env, size.width));
  napi_set_named_property(env, object, "height", Number(env, size.height));
  return object;
}

// One value of the info dictionary with the kind it was stored as.
napi_value Describe(napi_env env, const NSObjectRef& value) {
  // The casts try one class after another. A null pointer fails them all and ends up as "other".
  if (auto text = std::dynamic_pointer_cast<const NSString>(value)) return Entry(env, "string", String(env, text->string()));
  if (auto number = std::dynamic_pointer_cast<const NSNumber>(value)) {
    // The type encoding tells how the number was stored: "q" is long long, "Q" unsigned long long
    // and "c" char, which also serves for booleans. Any other encoding is reported as "double",
    // even a plain int.
    const char* kind = number->objCType();
    // A double holds integers exactly only up to 2^53, so larger values may be rounded on the way
    // to script.
    if (std::strcmp(kind, "q") == 0) return Entry(env, "integer", Number(env, double(number->integerValue())));
    if (std::strcmp(kind, "Q") == 0) return Entry(env, "unsigned", Number(env, double(number->unsignedIntegerValue())));
    if (std::strcmp(kind, "c") == 0) return Entry(env, "bool", Boolean(env, number->boolValue()));
    return Entry(env, "double", Number(env, number->doubleValue()));
  }
  if (auto artwork = std::dynamic_pointer_cast<const MPMediaItemArtwork>(value)) {
    napi_value described = nullptr;
    napi_create_object(env, &described);
    napi_set_named_property(env, described, "bounds", Size(env, artwork->bounds().size));
    // What the artwork hands out when asked for a thumbnail.
    auto image = artwork->imageWithSize(CGSize{64, 64});
    // Reports the size of the image that came back, which need not be the 64 by 64 asked for, or
    // null if there was none.
    napi_set_named_property(env, described, "image", image ? Size(env, image->size()) : Null(env));
    return Entry(env, "artwork", described);
  }
  // An unrecognised value still appears under its key, so script sees that something was stored
  // there.
  return Entry(env, "other", Null(env));
}

napi_value Info(const Args& args) {
  napi_env env = args.env();
  auto info = MPNowPlayingInfoCenter::defaultCenter()->nowPlayingInfo();
  // Null means that no dictionary is set, while an empty dictionary gives an empty object.
  if (!info) return Null(env);
  napi_value object = nullptr;
  napi_create_object(env, &object);
  for (const auto& [key, value] : info->entries()) {
    auto name = std::dynamic_pointer_cast<const NSString>(key);
    // Entries whose key is not an NSString are left out, as there is no property name for them.
    if (name) napi_set_named_property(env, object, name->UTF8String(), Describe(env, value));
  }
  return object;
}

napi_value PlaybackState(const Args& args) {
  return Number(args.env(), double(MPNowPlayingInfoCenter::defaultCenter()->playbackState()));
}

napi_value Commands(const Args& args) {
  napi_env env = args.env();
  napi_value object = nullptr;
  napi_create_object(env, &object);
  // Lists the commands whatever their state, so one without targets shows up with its count
  // instead of being absent.
  for (int i = 0; i < kMPControlCommandCount; ++i) {
    const MPControlCommandState state = MPControlGetCommandState(MPControlCommand(i));
    napi_value entry = nullptr;
    napi_create_object(env, &entry);
    napi_set_named_property(env, entry, "enabled", Boolean(env, state.enabled));
    napi_set_named_property(env, entry, "targets", Number(env, double(state.targets)));
    napi_set_named_property(env, object, kCommandNames[i], entry);
  }
  return object;
}

// send(command[, position]): the handlers' status, or null when the system would not send it.
napi_value Send(const Args& args) {
  const MPControlCommand command = ToCommand(args.env(), args[0]);
  // An explicit undefined counts as no position, so send("play", undefined) equals send("play"). A
  // position of 0 is a real one, which is why the flag travels beside the number; null throws.
  const bool hasPosition = args.size() > 1 && !IsUndefined(args.env(), args[1]);
  const double position = hasPosition ? args.Number(1, "position") : 0;
  MPRemoteCommandHandlerStatus status = MPRemoteCommandHandlerStatusSuccess;
  // The status is passed on only if the command was sent, so its initial success value is not
  // mistaken for a handler's answer.
  if (!MPControlSendCommand(command, hasPosition, position, &status)) return Null(args.env());
  return Number(args.env(), double(status));
}

napi_value ImageLoads(const Args& args) {
  return Number(args.env(), double(NSImageTestLoadCount()));
}

napi_value LastChangeThread(const Args& args) {
  static constexpr const char* kNames[] = {"none", "first", "main-queue", "other"};
  // The result is used directly as an index, so these names must follow the order of its values,
  // from 0 for "none" to 3 for "other".
  return String(args.env(), kNames[MPControlLastChangeThread()]);
}

napi_value ChangesOffMain(const Args& args) {
  return Number(args.env(), double(MPControlChangesOffMain()));
}

}  // namespace

napi_value MediaPlayerNamespace(napi_env env) {
  static const Method methods[] = {
      {"info", Call<Info>},
      {"playbackState", Call<PlaybackState>},
      {"commands", Call<Commands>},
      {"send", Call<Send>},
      {"imageLoads", Call<ImageLoads>},
      {"lastChangeThread", Call<LastChangeThread>},
      {"changesOffMain", Call<ChangesOffMain>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control
