// The backend choice: PipeWire when a daemon is reachable the usual way, else the in-memory model.
// VANTREL_AUDIO_BACKEND=model keeps the model, for tests that drive it.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "backend.hpp"

namespace coreaudio {
namespace {

bool PipeWireReachable() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (remote && *remote) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info {};
  return stat((std::string(runtime) + "/pipewire-0").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

Backend& Choose() {
  const char* wanted = std::getenv("VANTREL_AUDIO_BACKEND");
  if (wanted && std::string_view(wanted) == "model") return ModelBackend();
  if (PipeWireReachable()) {
    if (Backend* pipewire = ConnectPipeWire()) return *pipewire;
  }
  return ModelBackend();
}

}  // namespace

Backend& ActiveBackend() {
  static Backend& active = Choose();
  return active;
}

}  // namespace coreaudio
