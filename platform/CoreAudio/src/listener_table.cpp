/*
 * Keeps listener registrations in the order they were added and turns a set of changed addresses
 * into asynchronous calls on dispatch queues. Adding and removing work on single registrations,
 * while Notify merges those that share a queue and a block into one call. Each stored non-null
 * queue holds one retain, which every path that drops a registration gives back. Registrations
 * without a queue share one serial queue owned by the table. Callers must serialize access
 * themselves.
 */
#include "listener_table.hpp"

#include <algorithm>

namespace coreaudio {
namespace {

// The wildcard counts on either side, so a listener can ask for every selector and a notification
// can also be sent with one.
bool Matches(UInt32 wanted, UInt32 actual, UInt32 wildcard) {
  return wanted == wildcard || actual == wildcard || wanted == actual;
}

bool AddressMatches(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return Matches(a.mSelector, b.mSelector, kAudioObjectPropertySelectorWildcard) &&
         Matches(a.mScope, b.mScope, kAudioObjectPropertyScopeWildcard) &&
         Matches(a.mElement, b.mElement, kAudioObjectPropertyElementWildcard);
}

// Exact comparison for removal: a wildcard here equals only a wildcard, so removing a wildcard
// address leaves specific registrations in place.
bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

ListenerTable::ListenerTable(const char* ownQueueLabel)
    : ownQueue_(dispatch_queue_create(ownQueueLabel, DISPATCH_QUEUE_SERIAL)) {}

ListenerTable::~ListenerTable() {
  Clear();
  dispatch_release(ownQueue_);
}

dispatch_queue_t ListenerTable::QueueOf(const Listener& listener) const {
  return listener.queue ? listener.queue : ownQueue_;
}

// Duplicates are not merged: the same listener added twice takes two removals, though Notify still
// calls it once.
void ListenerTable::Add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                        AudioObjectPropertyListenerBlock block) {
  if (queue) dispatch_retain(queue);
  listeners_.push_back({object, address, queue, std::move(block)});
}

bool ListenerTable::Remove(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                           const AudioObjectPropertyListenerBlock& block) {
  auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    // Compares the queue as it was passed in, so a listener added with a null queue must be
    // removed with null.
    return l.object == object && SameAddress(l.address, address) && l.queue == queue && l.block == block;
  });
  if (found == listeners_.end()) return false;
  if (found->queue) dispatch_release(found->queue);
  listeners_.erase(found);
  return true;
}

void ListenerTable::DropObject(AudioObjectID object) {
  // A partition, not std::remove_if, because the dropped entries must stay intact at the tail for
  // their queues to be released. The remaining listeners keep their order.
  auto gone = std::stable_partition(listeners_.begin(), listeners_.end(),
                                    [object](const Listener& l) { return l.object != object; });
  for (auto it = gone; it != listeners_.end(); ++it) {
    if (it->queue) dispatch_release(it->queue);
  }
  listeners_.erase(gone, listeners_.end());
}

void ListenerTable::Clear() {
  for (const Listener& listener : listeners_) {
    if (listener.queue) dispatch_release(listener.queue);
  }
  listeners_.clear();
}

// For one block registered on one queue for both name and rate, a change of both makes the first
// registration collect two addresses; the second finds that delivery and is skipped. The block
// runs once with a count of 2.
void ListenerTable::Notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) {
  struct Delivery {
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  std::vector<Delivery> deliveries;
  for (const Listener& listener : listeners_) {
    if (listener.object != object) continue;
    dispatch_queue_t queue = QueueOf(listener);
    auto delivery = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
      return d.queue == queue && d.block == listener.block;
    });
    if (delivery != deliveries.end()) continue;
    std::vector<AudioObjectPropertyAddress> addresses;
    for (const AudioObjectPropertyAddress& address : changed) {
      // Every registration of this block on this queue counts, whichever address it was made for.
      bool heard = std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& other) {
        return other.object == object && QueueOf(other) == queue && other.block == listener.block &&
               AddressMatches(other.address, address);
      });
      if (heard) addresses.push_back(address);
    }
    if (addresses.empty()) continue;
    deliveries.push_back({queue, listener.block, std::move(addresses)});
  }
  for (Delivery& delivery : deliveries) {
    // The call carries its own copies of the block and addresses, since the registration may be
    // gone by the time it runs. Removing a listener does not cancel a call already queued.
    dispatch_async(delivery.queue, [block = delivery.block, addresses = std::move(delivery.addresses)] {
      block(UInt32(addresses.size()), addresses.data());
    });
  }
}

std::size_t ListenerTable::Count() const {
  return listeners_.size();
}

std::vector<dispatch_queue_t> ListenerTable::RetainQueues() const {
  std::vector<dispatch_queue_t> queues{ownQueue_};
  for (const Listener& listener : listeners_) {
    // Lists a shared queue once, so that the caller's single release per entry matches the single
    // retain below.
    if (listener.queue && std::find(queues.begin(), queues.end(), listener.queue) == queues.end()) {
      queues.push_back(listener.queue);
    }
  }
  for (dispatch_queue_t queue : queues) dispatch_retain(queue);
  return queues;
}

}  // namespace coreaudio
