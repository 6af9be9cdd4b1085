// Reading a snapshot: present means has-named-property (own or inherited); values are never
// converted from another type.
#include "snapshot.hpp"

#include <cmath>

namespace now_playing {
namespace {

// Counts UTF-8 bytes, not characters: text made of three-byte characters reaches the limit after
// 1365 of them.
constexpr size_t kMaxStringBytes = 4096;

bool GetNamedValue(napi_env env, napi_value object, const char* key, napi_value& value) {
  bool present = false;
  if (napi_has_named_property(env, object, key, &present) != napi_ok || !present) return false;
  return napi_get_named_property(env, object, key, &value) == napi_ok;
}

bool HasType(napi_env env, napi_value value, napi_valuetype wanted) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == wanted;
}

// A missing optional property succeeds and leaves out untouched. One that is present but null or
// undefined fails the type test, so callers have to omit it instead.
bool ReadString(napi_env env, napi_value object, const char* key, std::string& out, bool required) {
  napi_value value = nullptr;
  if (!GetNamedValue(env, object, key, value)) return !required;
  if (!HasType(env, value, napi_string)) return false;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok || length > kMaxStringBytes) return false;
  // The extra byte takes the terminator Node-API writes; resize then cuts it off. For "abc" the
  // string is 4 long, then 3.
  std::string text(length + 1, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied) != napi_ok) return false;
  text.resize(copied);
  out = std::move(text);
  return true;
}

// NaN and the infinities are refused, and out is written only on success.
bool ReadNumber(napi_env env, napi_value object, const char* key, double& out) {
  napi_value value = nullptr;
  if (!GetNamedValue(env, object, key, value) || !HasType(env, value, napi_number)) return false;
  double number = 0;
  if (napi_get_value_double(env, value, &number) != napi_ok || !std::isfinite(number)) return false;
  out = number;
  return true;
}

bool ReadBoolean(napi_env env, napi_value object, const char* key, bool& out) {
  napi_value value = nullptr;
  if (!GetNamedValue(env, object, key, value) || !HasType(env, value, napi_boolean)) return false;
  return napi_get_value_bool(env, value, &out) == napi_ok;
}

// Both ends are included; a duration of 0 is valid and is published as a track without one.
bool InRange(double seconds) { return seconds >= 0 && seconds <= kMaxSeconds; }

}  // namespace

// Fills a local snapshot and moves it out only when all fields pass, so a failure leaves the
// caller's snapshot unchanged. Reading stops at the first bad field. The title must not be empty,
// but the artist may be. Position is not compared with duration here; PublishOnMain clamps it.
bool ReadSnapshot(napi_env env, napi_value object, Snapshot& out) {
  Snapshot s;
  const bool valid =
      ReadString(env, object, "title", s.title, true) && !s.title.empty() &&
         ReadString(env, object, "artist", s.artist, true) &&
         ReadString(env, object, "album", s.album, false) &&
         ReadString(env, object, "artworkPath", s.artworkPath, false) &&
         ReadNumber(env, object, "duration", s.duration) && InRange(s.duration) &&
         ReadNumber(env, object, "position", s.position) && InRange(s.position) &&
         ReadBoolean(env, object, "playing", s.playing) && ReadBoolean(env, object, "canPrevious", s.canPrevious) &&
         ReadBoolean(env, object, "canNext", s.canNext) && ReadBoolean(env, object, "canPlay", s.canPlay) &&
         ReadBoolean(env, object, "canPause", s.canPause) && ReadBoolean(env, object, "canSeek", s.canSeek);
  if (!valid) return false;
  out = std::move(s);
  return true;
}

}  // namespace now_playing
