// The stand-in on a PipeWire daemon: one client connection, served on a thread of its own
// (pw_thread_loop). That thread keeps a live picture of the sinks, their cards and the `default`
// and `settings` metadata. Once the daemon has answered everything asked of it so far, the
// picture becomes the device table the property calls read, and the differences are notified to
// the listeners on their own queues. pipewire_mapping.hpp says how each property is read.
//
// Losing the daemon empties the table (as a system with no devices) and notifies the change;
// the backend then tries to connect again every second, so a restarted daemon is picked up.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/param.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend.hpp"
#include "pipewire_mapping.hpp"

namespace coreaudio {
namespace {

using pipewire::Properties;

constexpr int64_t kFirstAnswerNs = 3 * SPA_NSEC_PER_SEC;  // the connection and the first picture
constexpr int64_t kWriteAnswerNs = 1 * SPA_NSEC_PER_SEC;  // a rate write echoed back
constexpr int64_t kRetryNs = 1 * SPA_NSEC_PER_SEC;

Properties ToProperties(const spa_dict* dict) {
  Properties properties;
  if (!dict) return properties;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) properties[item->key] = item->value;
  }
  return properties;
}

const char* Get(const spa_dict* dict, const char* key) {
  return dict ? spa_dict_lookup(dict, key) : nullptr;
}

std::optional<uint64_t> ParseSerial(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

class PipeWireBackend;

// What every bound object shares: its proxy and the parameters it enumerates again whenever the
// daemon says they changed (the serial bit of their flags flips).
struct Bound {
  PipeWireBackend* owner = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  Properties props;
  bool haveInfo = false;
  std::map<uint32_t, uint32_t> paramFlags;
  std::map<uint32_t, int> enumSeq;  // the enumeration whose answers count, per param id
};

struct SinkNode : Bound {
  uint64_t serial = 0;
  std::vector<pipewire::RateChoice> enumFormats;
  std::optional<Float64> formatRate;  // only while the sink runs
};

struct Card : Bound {
  std::vector<pipewire::Route> routes;
};

struct Metadata {
  PipeWireBackend* owner = nullptr;
  std::string name;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  Properties values;  // subject 0
};

class PipeWireBackend final : public Backend {
 public:
  PipeWireBackend() : Backend("coreaudio.pipewire.notifications") {}

  const char* Name() const override { return "pipewire"; }

  bool Start();
  OSStatus SetProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                       const void* data) override;

  // Loop thread (or with the loop locked) from here on.
  void Requested() {
    ++requests_;
    ScheduleSync();
  }
  void Changed() {
    dirty_ = true;
    ScheduleSync();
  }

  void OnGlobal(uint32_t id, const char* type, const spa_dict* props);
  void OnGlobalRemove(uint32_t id);
  void OnDone(uint32_t id, int seq);
  void OnError(uint32_t id, int res);
  void OnTimer();

  template <class Object>
  void Refresh(Object& object, const spa_param_info* params, uint32_t count, std::initializer_list<uint32_t> wanted);

 private:
  bool Connect();
  void Disconnect();
  void ScheduleSync();
  bool WaitSettled(int64_t timeoutNs);
  void Commit();
  DeviceTable Picture() const;
  const Metadata* FindMetadata(const char* name) const;
  void ArmTimer(int64_t ns);
  template <class Object, class Events>
  void Bind(std::map<uint32_t, std::unique_ptr<Object>>& objects, std::unique_ptr<Object> object, uint32_t id,
            const char* type, uint32_t version, const Events& events);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  spa_source* timer_ = nullptr;
  bool lost_ = false;

  std::map<uint32_t, std::unique_ptr<SinkNode>> sinks_;  // by global id
  std::map<uint32_t, std::unique_ptr<Card>> cards_;
  std::map<uint32_t, std::unique_ptr<Metadata>> metadata_;

  // Added to the serials of a connection: a restarted daemon counts its serials from the start
  // again, and its sinks must not take the ids of the sinks that went with the old one.
  uint64_t idBase_ = 0;
  uint64_t highestId_ = 0;

  std::optional<int> syncSeq_;
  uint64_t requests_ = 0;      // requests sent whose answers change the picture
  uint64_t syncRequests_ = 0;  // requests_ when the pending sync was sent
  uint64_t settled_ = 0;       // syncs answered with nothing left outstanding
  bool dirty_ = false;
};

// Event tables. The daemon's answers arrive on the loop thread.

void NodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<SinkNode*>(data);
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) node->props = ToProperties(info->props);
  node->haveInfo = true;
  if (info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) {
    node->owner->Refresh(*node, info->params, info->n_params, {SPA_PARAM_EnumFormat, SPA_PARAM_Format});
  }
  node->owner->Changed();
}

void NodeParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  auto* node = static_cast<SinkNode*>(data);
  auto expected = node->enumSeq.find(id);
  if (expected == node->enumSeq.end() || expected->second != seq) return;
  if (auto rate = pipewire::ParseRate(param)) {
    if (id == SPA_PARAM_EnumFormat) node->enumFormats.push_back(*rate);
    if (id == SPA_PARAM_Format) node->formatRate = rate->preferred;
  }
  node->owner->Changed();
}

const pw_node_events kNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = NodeInfo,
    .param = NodeParam,
};

void CardInfo(void* data, const pw_device_info* info) {
  auto* card = static_cast<Card*>(data);
  if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) card->props = ToProperties(info->props);
  card->haveInfo = true;
  if (info->change_mask & PW_DEVICE_CHANGE_MASK_PARAMS) {
    card->owner->Refresh(*card, info->params, info->n_params, {SPA_PARAM_Route});
  }
  card->owner->Changed();
}

void CardParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  auto* card = static_cast<Card*>(data);
  auto expected = card->enumSeq.find(id);
  if (id != SPA_PARAM_Route || expected == card->enumSeq.end() || expected->second != seq) return;
  if (auto route = pipewire::ParseRoute(param)) card->routes.push_back(std::move(*route));
  card->owner->Changed();
}

const pw_device_events kCardEvents = {
    .version = PW_VERSION_DEVICE_EVENTS,
    .info = CardInfo,
    .param = CardParam,
};

int MetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  auto* metadata = static_cast<Metadata*>(data);
  if (subject != PW_ID_CORE) return 0;
  if (!key) {
    metadata->values.clear();
  } else if (!value) {
    metadata->values.erase(key);
  } else {
    metadata->values[key] = value;
  }
  metadata->owner->Changed();
  return 0;
}

const pw_metadata_events kMetadataEvents = {
    .version = PW_VERSION_METADATA_EVENTS,
    .property = MetadataProperty,
};

void RegistryGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  static_cast<PipeWireBackend*>(data)->OnGlobal(id, type, props);
}

void RegistryGlobalRemove(void* data, uint32_t id) {
  static_cast<PipeWireBackend*>(data)->OnGlobalRemove(id);
}

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = RegistryGlobal,
    .global_remove = RegistryGlobalRemove,
};

void CoreDone(void* data, uint32_t id, int seq) {
  static_cast<PipeWireBackend*>(data)->OnDone(id, seq);
}

void CoreError(void* data, uint32_t id, int, int res, const char*) {
  static_cast<PipeWireBackend*>(data)->OnError(id, res);
}

pw_core_events CoreEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = CoreDone;
  events.error = CoreError;
  return events;
}

const pw_core_events kCoreEvents = CoreEvents();

void Timer(void* data, uint64_t) {
  static_cast<PipeWireBackend*>(data)->OnTimer();
}

int EnumParams(SinkNode& node, uint32_t id) {
  return pw_node_enum_params(reinterpret_cast<pw_node*>(node.proxy), 0, id, 0, UINT32_MAX, nullptr);
}

int EnumParams(Card& card, uint32_t id) {
  return pw_device_enum_params(reinterpret_cast<pw_device*>(card.proxy), 0, id, 0, UINT32_MAX, nullptr);
}

void ForgetParam(SinkNode& node, uint32_t id) {
  if (id == SPA_PARAM_EnumFormat) node.enumFormats.clear();
  if (id == SPA_PARAM_Format) node.formatRate.reset();
}

void ForgetParam(Card& card, uint32_t) {
  card.routes.clear();
}

template <class Object>
void PipeWireBackend::Refresh(Object& object, const spa_param_info* params, uint32_t count,
                              std::initializer_list<uint32_t> wanted) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = params[i].id;
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
    auto known = object.paramFlags.find(id);
    if (known != object.paramFlags.end() && known->second == params[i].flags) continue;
    object.paramFlags[id] = params[i].flags;
    ForgetParam(object, id);
    object.enumSeq.erase(id);
    // An idle sink's Format is not readable: it has none.
    if (!(params[i].flags & SPA_PARAM_INFO_READ)) continue;
    object.enumSeq[id] = EnumParams(object, id);
    Requested();
  }
}

// Binds the global to the object, which then hears the events of the table; stores it by global id.
template <class Object, class Events>
void PipeWireBackend::Bind(std::map<uint32_t, std::unique_ptr<Object>>& objects, std::unique_ptr<Object> object,
                           uint32_t id, const char* type, uint32_t version, const Events& events) {
  object->owner = this;
  object->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (!object->proxy) return;
  pw_proxy_add_object_listener(object->proxy, &object->listener, &events, object.get());
  objects[id] = std::move(object);
  Requested();
}

void PipeWireBackend::OnGlobal(uint32_t id, const char* type, const spa_dict* props) {
  const char* mediaClass = Get(props, PW_KEY_MEDIA_CLASS);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    if (!mediaClass || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
    // Global ids are reused when a sink is made again; serials are not.
    auto sink = std::make_unique<SinkNode>();
    sink->serial = ParseSerial(Get(props, PW_KEY_OBJECT_SERIAL)).value_or(id);
    if (sink->serial + idBase_ <= kAudioObjectSystemObject || sink->serial + idBase_ > UINT32_MAX) return;
    sink->props = ToProperties(props);
    Bind(sinks_, std::move(sink), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, kNodeEvents);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    if (!mediaClass || std::strcmp(mediaClass, "Audio/Device") != 0) return;
    auto card = std::make_unique<Card>();
    card->props = ToProperties(props);
    Bind(cards_, std::move(card), id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, kCardEvents);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = Get(props, PW_KEY_METADATA_NAME);
    if (!name || (std::strcmp(name, "default") != 0 && std::strcmp(name, "settings") != 0)) return;
    auto metadata = std::make_unique<Metadata>();
    metadata->name = name;
    Bind(metadata_, std::move(metadata), id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kMetadataEvents);
  }
}

template <class Map>
bool Unbind(Map& objects, uint32_t id) {
  auto found = objects.find(id);
  if (found == objects.end()) return false;
  spa_hook_remove(&found->second->listener);
  pw_proxy_destroy(found->second->proxy);
  objects.erase(found);
  return true;
}

void PipeWireBackend::OnGlobalRemove(uint32_t id) {
  if (Unbind(sinks_, id) || Unbind(cards_, id) || Unbind(metadata_, id)) Changed();
}

void PipeWireBackend::ScheduleSync() {
  if (syncSeq_ || !core_ || lost_) return;
  syncRequests_ = requests_;
  syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PipeWireBackend::OnDone(uint32_t id, int seq) {
  if (id != PW_ID_CORE || !syncSeq_ || *syncSeq_ != seq) return;
  syncSeq_.reset();
  if (requests_ != syncRequests_) {
    // Answers to later requests are still on their way: a picture now would be half made.
    ScheduleSync();
    return;
  }
  if (dirty_) Commit();
  ++settled_;
  pw_thread_loop_signal(loop_, false);
}

void PipeWireBackend::OnError(uint32_t id, int res) {
  // Errors about one object (an enumeration refused) leave the connection as it is.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  lost_ = true;
  pw_thread_loop_signal(loop_, false);
  // The core cannot be taken down from inside its own event.
  ArmTimer(1);
}

void PipeWireBackend::OnTimer() {
  if (lost_) {
    Disconnect();
    Commit();  // a system with no devices
  }
  if (!core_ && !Connect()) ArmTimer(kRetryNs);
}

void PipeWireBackend::ArmTimer(int64_t ns) {
  timespec value{time_t(ns / SPA_NSEC_PER_SEC), long(ns % SPA_NSEC_PER_SEC)};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
}

bool PipeWireBackend::Connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) return false;
  lost_ = false;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  Requested();
  return true;
}

void PipeWireBackend::Disconnect() {
  while (!sinks_.empty()) Unbind(sinks_, sinks_.begin()->first);
  while (!cards_.empty()) Unbind(cards_, cards_.begin()->first);
  while (!metadata_.empty()) Unbind(metadata_, metadata_.begin()->first);
  // Each proxy is destroyed by hand: on a connection that is gone, the core's own clean-up would
  // leave them waiting for the daemon's confirmation for ever.
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  syncSeq_.reset();
  dirty_ = true;
  idBase_ = highestId_;
}

bool PipeWireBackend::WaitSettled(int64_t timeoutNs) {
  if (!core_ || lost_) return false;
  Requested();  // a sync sent after everything the caller did
  const uint64_t before = settled_;
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, timeoutNs);
  while (settled_ == before && core_ && !lost_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  return settled_ != before;
}

const Metadata* PipeWireBackend::FindMetadata(const char* name) const {
  for (const auto& entry : metadata_) {
    if (entry.second->name == name) return entry.second.get();
  }
  return nullptr;
}

DeviceTable PipeWireBackend::Picture() const {
  static const Properties kNone;
  const Metadata* settings = FindMetadata("settings");
  const Metadata* defaults = FindMetadata("default");
  const pipewire::Clock clock = pipewire::ParseClock(settings ? settings->values : kNone);

  std::vector<const SinkNode*> ready;
  for (const auto& entry : sinks_) {
    if (entry.second->haveInfo) ready.push_back(entry.second.get());
  }
  // Serials grow as sinks appear: the device list is in order of appearance, as on a Mac.
  std::sort(ready.begin(), ready.end(), [](const SinkNode* a, const SinkNode* b) { return a->serial < b->serial; });

  DeviceTable table;
  for (const SinkNode* sink : ready) {
    auto prop = [&](const char* key) -> const std::string* {
      auto found = sink->props.find(key);
      return found == sink->props.end() ? nullptr : &found->second;
    };
    Device device;
    device.id = AudioObjectID(idBase_ + sink->serial);
    if (const std::string* name = prop(PW_KEY_NODE_NAME)) device.uid = {true, *name};
    for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME}) {
      if (const std::string* name = prop(key)) {
        device.name = {true, *name};
        break;
      }
    }
    const Card* card = nullptr;
    if (const std::string* cardId = prop(PW_KEY_DEVICE_ID)) {
      auto found = cards_.find(uint32_t(std::strtoul(cardId->c_str(), nullptr, 10)));
      if (found != cards_.end() && found->second->haveInfo) card = found->second.get();
    }
    device.transport = pipewire::TransportType(card ? &card->props : nullptr, sink->props);
    if (card) {
      if (auto source = pipewire::DataSource(card->routes, sink->props)) {
        device.hasDataSource = true;
        device.dataSource = *source;
      }
    }
    device.outputStreams = 1;
    device.nominalRate = pipewire::NominalRate(clock, sink->enumFormats, sink->formatRate);
    for (Float64 rate : pipewire::AvailableRates(clock, sink->enumFormats)) device.rates.push_back({rate, rate});
    table.devices.push_back(std::move(device));
  }

  // The default sink the session manager (or the user, with pw-metadata) named; with none, the
  // sink a session manager would pick: the highest priority.session.
  std::optional<std::string> wanted;
  if (defaults) {
    auto found = defaults->values.find("default.audio.sink");
    if (found != defaults->values.end()) wanted = pipewire::DefaultSinkName(found->second);
  }
  if (wanted) {
    for (const Device& device : table.devices) {
      if (device.uid.present && device.uid.bytes == *wanted) {
        table.defaultOutput = device.id;
        break;
      }
    }
  }
  if (table.defaultOutput == kAudioObjectUnknown) {
    long best = 0;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      auto found = ready[i]->props.find(PW_KEY_PRIORITY_SESSION);
      const long priority = found == ready[i]->props.end() ? 0 : std::strtol(found->second.c_str(), nullptr, 10);
      if (table.defaultOutput == kAudioObjectUnknown || priority > best) {
        table.defaultOutput = table.devices[i].id;
        best = priority;
      }
    }
  }
  return table;
}

void PipeWireBackend::Commit() {
  DeviceTable next = Picture();
  for (const Device& device : next.devices) highestId_ = std::max<uint64_t>(highestId_, device.id);
  dirty_ = false;
  std::lock_guard lock(mutex);
  const std::vector<Change> changes = Changes(table, next);
  for (const Device& device : table.devices) {
    if (!FindDevice(next, device.id)) listeners.DropObject(device.id);
  }
  table = std::move(next);
  for (const Change& change : changes) listeners.Notify(change.object, change.addresses);
}

bool PipeWireBackend::Start() {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("coreaudio-pipewire", nullptr);
  if (!loop_) return false;
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_) {
    pw_thread_loop_destroy(loop_);
    return false;
  }
  timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), Timer, this);
  if (pw_thread_loop_start(loop_) < 0) {
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    return false;
  }
  pw_thread_loop_lock(loop_);
  const bool answered = Connect() && WaitSettled(kFirstAnswerNs);
  if (!answered) Disconnect();
  pw_thread_loop_unlock(loop_);
  if (!answered) {
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  return answered;
}

OSStatus PipeWireBackend::SetProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                                      const void* data) {
  Float64 rate = 0;
  {
    std::lock_guard lock(mutex);
    Value value;
    if (OSStatus status = Lookup(table, object, address, value)) return status;
    // The default device and data sources are the session manager's and the user's to choose.
    if (object == kAudioObjectSystemObject || address.mSelector != kAudioDevicePropertyNominalSampleRate) {
      return kAudioHardwareIllegalOperationError;
    }
    if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&rate, data, sizeof rate);
    // PipeWire would take any rate and silently ignore one it does not allow.
    if (!RateOffered(*FindDevice(table, object), rate)) return kAudioDeviceUnsupportedFormatError;
  }
  OSStatus status = kAudioHardwareNotRunningError;
  pw_thread_loop_lock(loop_);
  const Metadata* settings = FindMetadata("settings");
  if (settings && core_ && !lost_) {
    // One clock for the graph: every running sink follows.
    const std::string text = std::to_string(static_cast<long long>(rate));
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(settings->proxy), PW_ID_CORE, "clock.force-rate",
                             nullptr, text.c_str());
    // Returns once the daemon has echoed the new setting, so that a sink that is not running
    // reads the new rate at once; a running one switches a few milliseconds later.
    WaitSettled(kWriteAnswerNs);
    status = noErr;
  }
  pw_thread_loop_unlock(loop_);
  return status;
}

}  // namespace

Backend* ConnectPipeWire() {
  auto backend = std::make_unique<PipeWireBackend>();
  if (!backend->Start()) return nullptr;
  // Never destroyed: its loop thread and the listeners' queues may call in while the process exits.
  return backend.release();
}

}  // namespace coreaudio
