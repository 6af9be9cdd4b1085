/*
 * Implements the remote commands as handles on the shared model: each one uses its index to reach
 * its entry in the model's command table and keeps no state of its own here. A setter locks the
 * model, notes the calling thread, edits the entry, unlocks, and only then calls Changed, which
 * locks the same non-recursive mutex itself.
 */
#include "model.hpp"

namespace mediaplayer {
namespace {

// An opaque token; only its identity matters.
class TargetToken : public NSObject {};

}  // namespace
}  // namespace mediaplayer

using mediaplayer::TheModel;

MPRemoteCommandCenter* MPRemoteCommandCenter::sharedCommandCenter() {
  static MPRemoteCommandCenter* center = new MPRemoteCommandCenter;
  mediaplayer::StartPublishing();
  return center;
}

bool MPRemoteCommand::isEnabled() const {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  return model.commands[index_].enabled;
}

void MPRemoteCommand::setEnabled(bool enabled) {
  auto& model = TheModel();
  {
    std::lock_guard lock(model.mutex);
    mediaplayer::NoteChange(model);
    model.commands[index_].enabled = enabled;
  }
  mediaplayer::Changed(model);
}

// Adding the same handler twice gives two tokens and two calls per command; each token removes
// just its own entry.
NSObjectRef MPRemoteCommand::addTargetWithHandler(MPRemoteCommandHandler handler) {
  if (!handler) throw NSException("NSInvalidArgumentException", "addTargetWithHandler: nil handler");
  auto token = std::make_shared<const mediaplayer::TargetToken>();
  auto& model = TheModel();
  {
    std::lock_guard lock(model.mutex);
    mediaplayer::NoteChange(model);
    model.commands[index_].targets.push_back({token, std::move(handler)});
  }
  mediaplayer::Changed(model);
  return token;
}

// A token that is unknown or already removed leaves the list as it was, but still counts as a
// change and signals Changed.
void MPRemoteCommand::removeTarget(const NSObjectRef& target) {
  if (!target) return;
  auto& model = TheModel();
  MPRemoteCommandHandler removed;  // let go of outside the lock: it may own anything
  {
    std::lock_guard lock(model.mutex);
    mediaplayer::NoteChange(model);
    auto& targets = model.commands[index_].targets;
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      if (it->token == target) {
        removed = std::move(it->handler);
        targets.erase(it);
        break;
      }
    }
  }
  removed = nullptr;
  mediaplayer::Changed(model);
}
