// The registered property listener blocks of one backend, and their delivery: each notification
// runs a block once, on the queue it was registered with, with every changed address it listens to.
// Not locked itself: the backend calls it under its own lock, so that once a removal has returned
// no new call of that listener can be queued.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstddef>
#include <vector>

namespace coreaudio {

class ListenerTable {
 public:
  explicit ListenerTable(const char* ownQueueLabel);
  ~ListenerTable();
  ListenerTable(const ListenerTable&) = delete;
  ListenerTable& operator=(const ListenerTable&) = delete;

  void Add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
           AudioObjectPropertyListenerBlock block);
  // Matches object, address, queue and block; false when no registration matches.
  bool Remove(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
              const AudioObjectPropertyListenerBlock& block);
  // Drops the registrations on an object that no longer exists.
  void DropObject(AudioObjectID object);
  void Clear();
  // Queues one call of every block of the object that listens to one of the addresses.
  void Notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
  std::size_t Count() const;
  // Every queue that notifications may run on, each retained once: the caller releases them.
  std::vector<dispatch_queue_t> RetainQueues() const;

 private:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch_queue_t queue;  // retained while registered
    AudioObjectPropertyListenerBlock block;
  };

  dispatch_queue_t QueueOf(const Listener& listener) const;

  std::vector<Listener> listeners_;
  // Runs the listeners that were registered without a queue.
  dispatch_queue_t ownQueue_;
};

}  // namespace coreaudio
