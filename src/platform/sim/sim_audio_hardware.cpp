/*
 * Keeps an in-memory table of audio object properties, each stored as raw bytes with a settable
 * flag and three scripted status codes, and answers property queries from it. Scripting setters
 * encode values and store them through one raw setter, while client writes take a checked path
 * that also logs them. The table, the write log, the process list and the tap counter share one
 * mutex, and the hooks for new taps and removed objects run outside it. JSON operations registered
 * on a World check their arguments and then drive the same setters and readers.
 */
#include "platform/sim/sim_audio_hardware.h"

#include <climits>
#include <cstring>

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
constexpr std::int32_t kUnknownProperty = 0x77686f3f;  // 'who?'
constexpr std::int32_t kNotSettable = 0x21686f67;      // '!hog'-like: the property cannot be set
const std::uint32_t kGlob = four_cc("glob");

// Values are stored in host byte order by copying their memory, so readers must use the same width
// and copy the bytes back the same way.
std::vector<std::uint8_t> bytes_of_u32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
std::vector<std::uint8_t> bytes_of_f32(float v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
}  // namespace

// Inserts a default entry when the key is absent, so only the scripting setters use it; the
// queries use find, so that asking about a property does not create it. The caller must hold
// mutex_ for as long as it uses the returned reference.
SimAudioHardware::Property& SimAudioHardware::entry(AudioObjectId object,
                                                    const AudioPropertyAddress& address) {
    return properties_[key(object, address)];
}

// Reports mere presence: scripted failure codes are ignored, and an entry created only by one of
// the fail_ methods counts as present.
bool SimAudioHardware::has_property(AudioObjectId object, const AudioPropertyAddress& address) {
    util::MutexLock lock(mutex_);
    return properties_.count(key(object, address)) > 0;
}

AudioSettable SimAudioHardware::is_property_settable(AudioObjectId object,
                                                     const AudioPropertyAddress& address) {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    if (it == properties_.end()) return {kUnknownProperty, false};
    // A scripted status hides the flag but does not change it, so the real answer returns once the
    // status is set back to 0.
    if (it->second.settable_status != 0) return {it->second.settable_status, false};
    return {0, it->second.settable};
}

AudioDataSize SimAudioHardware::get_property_data_size(AudioObjectId object,
                                                       const AudioPropertyAddress& address) {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    if (it == properties_.end()) return {kUnknownProperty, 0};
    // The size query and the data read share get_status, so one scripted failure makes both fail.
    if (it->second.get_status != 0) return {it->second.get_status, 0};
    return {0, static_cast<std::uint32_t>(it->second.bytes.size())};
}

AudioData SimAudioHardware::get_property_data(AudioObjectId object,
                                              const AudioPropertyAddress& address,
                                              std::uint32_t capacity) {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    if (it == properties_.end()) return {kUnknownProperty, {}};
    if (it->second.get_status != 0) return {it->second.get_status, {}};
    const auto& b = it->second.bytes;
    // A short capacity truncates and still reports success: 8 stored bytes read with capacity 4
    // give the first 4. A larger capacity gives just the stored bytes, without padding.
    return {0, std::vector<std::uint8_t>(b.begin(),
                                         b.begin() + std::min<std::size_t>(capacity, b.size()))};
}

std::int32_t SimAudioHardware::set_property_data(AudioObjectId object,
                                                 const AudioPropertyAddress& address,
                                                 const std::vector<std::uint8_t>& bytes) {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    if (it == properties_.end()) return kUnknownProperty;
    // The order of checks decides which error a caller sees: a missing property first, then the
    // scripted status, then the settable flag. A scripted failure therefore shows even on a
    // property that is not settable.
    if (it->second.set_status != 0) return it->second.set_status;
    if (!it->second.settable) return kNotSettable;
    // The new bytes replace the old value whole, including its length; nothing compares the two
    // sizes.
    it->second.bytes = bytes;
    // Reached only after the value is stored, so refused writes leave no record. Values placed by
    // the scripting setters do not pass through here and are not logged either.
    record_call(writes_, Write{object, address, bytes});
    return 0;
}

std::int32_t SimAudioHardware::create_process_tap(const ProcessTapDescription&,
                                                  AudioObjectId& tap) {
    {
        util::MutexLock lock(mutex_);
        // The counter starts at 900, so the first tap gets 900 and the next 901. The id is written
        // to the caller's variable while the lock is held.
        tap = next_tap_++;
    }
    // Called after the inner scope has released mutex_, so the hook can use methods that take that
    // lock themselves.
    on_tap_created(tap);
    return 0;
}

// Reports success for any id, whether or not a tap with that id was created.
std::int32_t SimAudioHardware::destroy_process_tap(AudioObjectId tap) {
    on_object_removed(tap);
    return 0;
}

// Replaces the value and the settable flag but leaves the three status codes alone, so a failure
// scripted earlier stays in force when the value changes.
void SimAudioHardware::set_raw(AudioObjectId object, AudioPropertyAddress address,
                               std::vector<std::uint8_t> bytes, bool settable) {
    util::MutexLock lock(mutex_);
    auto& p = entry(object, address);
    p.bytes = std::move(bytes);
    p.settable = settable;
}

// Takes no lock of its own because set_raw does; locking here too would acquire mutex_ twice on
// one thread.
void SimAudioHardware::set_u32(AudioObjectId object, AudioPropertyAddress address,
                               std::uint32_t value, bool settable) {
    set_raw(object, address, bytes_of_u32(value), settable);
}

void SimAudioHardware::set_f32(AudioObjectId object, AudioPropertyAddress address, float value,
                               bool settable) {
    set_raw(object, address, bytes_of_f32(value), settable);
}

// Drops the whole entry, including its scripted failures, so later queries report an unknown
// property rather than the scripted status.
void SimAudioHardware::remove(AudioObjectId object, AudioPropertyAddress address) {
    util::MutexLock lock(mutex_);
    properties_.erase(key(object, address));
}

void SimAudioHardware::remove_object(AudioObjectId object) {
    {
        util::MutexLock lock(mutex_);
        // The object id is the first part of the key, so this matches every selector, scope and
        // element of the object. The hook below runs once the lock is released.
        std::erase_if(properties_,
                      [object](const auto& entry) { return std::get<0>(entry.first) == object; });
    }
    on_object_removed(object);
}

// Works on a property that has no value yet: the entry is created with empty bytes and not
// settable. Status 0 ends the failure but keeps the entry, which then reads as a success with zero
// bytes.
void SimAudioHardware::fail_get(AudioObjectId object, AudioPropertyAddress address,
                                std::int32_t status) {
    util::MutexLock lock(mutex_);
    entry(object, address).get_status = status;
}

void SimAudioHardware::fail_set(AudioObjectId object, AudioPropertyAddress address,
                                std::int32_t status) {
    util::MutexLock lock(mutex_);
    entry(object, address).set_status = status;
}

void SimAudioHardware::fail_settable_query(AudioObjectId object, AudioPropertyAddress address,
                                           std::int32_t status) {
    util::MutexLock lock(mutex_);
    entry(object, address).settable_status = status;
}

void SimAudioHardware::set_stream_layout(AudioObjectId object, std::uint32_t scope,
                                         const std::vector<std::uint32_t>& channels) {
    // Follows the 64-bit AudioBufferList layout: a 4-byte buffer count, 4 bytes of padding, then
    // 16 bytes per buffer that start with its channel count. Channels {1, 1} give 40 bytes, with
    // counts at offsets 8 and 24. The data size and pointer fields stay zero, since only the
    // layout matters.
    std::vector<std::uint8_t> bytes(8 + 16 * channels.size(), 0);
    auto count = static_cast<std::uint32_t>(channels.size());
    std::memcpy(bytes.data(), &count, 4);
    for (std::size_t i = 0; i < channels.size(); ++i)
        std::memcpy(bytes.data() + 8 + 16 * i, &channels[i], 4);
    set_raw(object, {four_cc("slay"), scope, 0}, std::move(bytes));
}

// The device id is stored as a property of the system object and is not settable, so a client's
// set_property_data on it is refused while this method can still change it.
void SimAudioHardware::set_default_device(std::uint32_t selector, AudioObjectId device) {
    set_u32(kAudioSystemObject, {selector, kGlob, 0}, device);
}

void SimAudioHardware::add_process_object(AudioObjectId object, std::int32_t pid,
                                          bool running_input) {
    {
        util::MutexLock lock(mutex_);
        process_objects_.push_back(object);
    }
    // The object's own properties are stored before the list is published, so a reader that finds
    // the new id in the list can already query them.
    set_u32(object, {four_cc("piri"), kGlob, 0}, running_input ? 1 : 0);
    set_u32(object, {four_cc("ppid"), kGlob, 0}, static_cast<std::uint32_t>(pid));
    std::vector<std::uint8_t> list;
    {
        util::MutexLock lock(mutex_);
        // The list value is the ids packed end to end at 4 bytes each, so three process objects
        // give 12 bytes.
        list.resize(process_objects_.size() * 4);
        std::memcpy(list.data(), process_objects_.data(), list.size());
    }
    // Stored after the scope above has released mutex_, because set_raw takes the lock again.
    set_raw(kAudioSystemObject, {four_cc("prs#"), kGlob, 0}, std::move(list));
}

std::optional<std::uint32_t> SimAudioHardware::u32(AudioObjectId object,
                                                   AudioPropertyAddress address) const {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    // Reads the stored value directly, so a scripted get failure does not hide it. Fewer than 4
    // bytes, as in an entry made only by a fail_ method, gives no value instead of reading past
    // the end.
    if (it == properties_.end() || it->second.bytes.size() < 4) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, it->second.bytes.data(), 4);
    return v;
}

std::optional<float> SimAudioHardware::f32(AudioObjectId object,
                                           AudioPropertyAddress address) const {
    util::MutexLock lock(mutex_);
    auto it = properties_.find(key(object, address));
    if (it == properties_.end() || it->second.bytes.size() < 4) return std::nullopt;
    float v;
    std::memcpy(&v, it->second.bytes.data(), 4);
    return v;
}

std::vector<SimAudioHardware::Write> SimAudioHardware::writes() const {
    util::MutexLock lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // writing.
    return writes_;
}

void SimAudioHardware::clear_writes() {
    util::MutexLock lock(mutex_);
    writes_.clear();
}

// Each closure that uses the hardware captures its own copy of the shared pointer, which keeps the
// object alive for as long as the closure exists.
void SimAudioHardware::register_operations(const std::shared_ptr<SimAudioHardware>& self,
                                           World& world) {
    auto scope_of = [](const Json& a) -> util::Result<std::uint32_t> {
        if (!a.contains("scope") || !a["scope"].is_string())
            return util::make_error("scope must be \"output\" or \"input\"");
        auto s = a["scope"].get<std::string>();
        if (s == "output") return four_cc("outp");
        if (s == "input") return four_cc("inpt");
        return util::make_error("scope must be \"output\" or \"input\"");
    };
    (void)world.add_operation(
        "audio.add_device", [self, scope_of](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(
                    a, {"device", "scope", "mute", "volume", "channelVolumes", "builtIn"});
                !ok)
                return util::make_error(ok.error());
            auto device = args::integer(a, "device");
            // Id 0 is refused here, whereas audio.set_default accepts it. The upper bound keeps
            // the cast to a 32-bit id from dropping bits.
            if (!device || *device <= 0 || *device > 0xFFFFFFFFLL)
                return util::make_error("device must be a positive id");
            auto scope = scope_of(a);
            if (!scope) return util::make_error(scope.error());
            auto id = static_cast<AudioObjectId>(*device);
            // Null and a missing key are treated alike: the property is not written, so a new
            // device simply lacks it. The volume and channel volume fields follow the same rule.
            if (a.contains("mute") && !a["mute"].is_null()) {
                if (!a["mute"].is_boolean())
                    return util::make_error("mute must be a boolean or null");
                // Settable is passed explicitly because set_u32 defaults to false; set_f32
                // defaults to true, so the volumes below need no flag.
                self->set_u32(id, {four_cc("mute"), *scope, 0}, a["mute"].get<bool>() ? 1 : 0,
                              true);
            }
            if (a.contains("volume") && !a["volume"].is_null()) {
                if (!a["volume"].is_number())
                    return util::make_error("volume must be a number or null");
                self->set_f32(id, {four_cc("volm"), *scope, 0}, a["volume"].get<float>());
            }
            if (a.contains("channelVolumes") && !a["channelVolumes"].is_null()) {
                if (!a["channelVolumes"].is_array())
                    return util::make_error("channelVolumes must be a list of numbers");
                // Element 0 holds the device-wide volume, so per-channel volumes start at element
                // 1.
                std::uint32_t ch = 1;
                for (const auto& v : a["channelVolumes"]) {
                    if (!v.is_number())
                        return util::make_error("channelVolumes must be a list of numbers");
                    self->set_f32(id, {four_cc("volm"), *scope, ch++}, v.get<float>());
                }
                // After the loop ch is one past the last channel, so ch - 1 is the count. Volumes
                // [0.5, 0.4] fill elements 1 and 2 and give a single buffer of 2 channels; an
                // empty list gives one buffer of 0 channels.
                self->set_stream_layout(id, *scope, {ch - 1});
            }
            if (a.contains("builtIn") && a["builtIn"].is_boolean())
                self->set_u32(id, {four_cc("tran"), four_cc("glob"), 0},
                              a["builtIn"].get<bool>() ? four_cc("bltn") : four_cc("usb "));
            return Json(nullptr);
        });
    (void)world.add_operation(
        "audio.set_default", [self, scope_of](const Json& a) -> util::Result<Json> {
            auto scope = scope_of(a);
            if (!scope) return util::make_error(scope.error());
            auto device = args::integer(a, "device");
            if (!device || *device < 0 || *device > 0xFFFFFFFFLL)
                return util::make_error("device must be an id");
            // scope_of yields only the output or the input code, so anything other than output
            // means input here.
            self->set_default_device(*scope == four_cc("outp") ? four_cc("dOut") : four_cc("dIn "),
                                     static_cast<AudioObjectId>(*device));
            return Json(nullptr);
        });
    // A four-character code as text ("volm") or its number.
    auto code_of = [](const Json& a, const char* key) -> util::Result<std::uint32_t> {
        if (a.contains(key) && a[key].is_string() && a[key].get<std::string>().size() == 4) {
            const auto text = a[key].get<std::string>();
            std::uint32_t v = 0;
            // Packs the first character into the highest byte: "volm" becomes 0x766f6c6d. The
            // unsigned cast keeps a byte of 0x80 or more from sign-extending over the characters
            // already packed.
            for (char c : text) v = (v << 8) | static_cast<unsigned char>(c);
            return v;
        }
        if (a.contains(key))
            if (auto n = util::as_uint64(a[key]); n && *n <= 0xFFFFFFFFu)
                return static_cast<std::uint32_t>(*n);
        return util::make_error(std::string(key) + " must be a four-character code");
    };
    auto object_of = [](const Json& a, const char* key) -> util::Result<AudioObjectId> {
        auto v = args::integer(a, key);
        if (!v || *v < 0 || *v > 0xFFFFFFFFLL)
            return util::make_error(std::string(key) + " must be an object id");
        return static_cast<AudioObjectId>(*v);
    };
    (void)world.add_operation(
        "audio.fail", [self, code_of, object_of](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(
                    a, {"object", "selector", "scope", "element", "get", "set", "settable"});
                !ok)
                return util::make_error(ok.error());
            auto object = object_of(a, "object");
            if (!object) return util::make_error(object.error());
            auto selector = code_of(a, "selector");
            if (!selector) return util::make_error(selector.error());
            auto scope = code_of(a, "scope");
            if (!scope) return util::make_error(scope.error());
            std::uint32_t element = 0;
            if (a.contains("element")) {
                auto e = args::integer(a, "element");
                if (!e || *e < 0 || *e > 0xFFFFFFFFLL)
                    return util::make_error("element must be a number from 0");
                element = static_cast<std::uint32_t>(*e);
            }
            // An optional separates an absent key from status 0, which is a valid request to stop
            // failing. A call with just "get": 0 therefore passes the check for at least one
            // status.
            std::optional<std::int32_t> statuses[3];
            const char* keys[3] = {"get", "set", "settable"};
            for (int i = 0; i < 3; ++i) {
                if (!a.contains(keys[i])) continue;
                auto v = args::integer(a, keys[i]);
                if (!v || *v < INT32_MIN || *v > INT32_MAX)
                    return util::make_error(std::string(keys[i]) + " must be a 32-bit status");
                statuses[i] = static_cast<std::int32_t>(*v);
            }
            if (!statuses[0] && !statuses[1] && !statuses[2])
                return util::make_error("give at least one of get, set, settable");
            const AudioPropertyAddress address{*selector, *scope, element};
            // Applied only after every argument has been parsed, so a bad status leaves all three
            // codes as they were.
            if (statuses[0]) self->fail_get(*object, address, *statuses[0]);
            if (statuses[1]) self->fail_set(*object, address, *statuses[1]);
            if (statuses[2]) self->fail_settable_query(*object, address, *statuses[2]);
            return Json(nullptr);
        });
    (void)world.add_operation(
        "audio.device", [self, scope_of, object_of](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"device", "scope"}); !ok)
                return util::make_error(ok.error());
            auto device = object_of(a, "device");
            if (!device) return util::make_error(device.error());
            auto scope = scope_of(a);
            if (!scope) return util::make_error(scope.error());
            Json out = Json::object();
            // Reads the table as it stands, so values a client stored through set_property_data
            // show up here as well as scripted ones.
            auto mute = self->u32(*device, {four_cc("mute"), *scope, 0});
            out["mute"] = mute ? Json(*mute != 0) : Json(nullptr);
            auto volume = self->f32(*device, {four_cc("volm"), *scope, 0});
            out["volume"] = volume ? Json(*volume) : Json(nullptr);
            Json channels = Json::array();
            // Channels 1.. as far as the device has any.
            for (std::uint32_t ch = 1; ch <= 64; ++ch) {
                // Stops at the first missing element, so the array index plus 1 is the channel
                // number: with elements 1, 2 and 4 present, only 1 and 2 are listed.
                if (!self->has_property(*device, {four_cc("volm"), *scope, ch})) break;
                auto v = self->f32(*device, {four_cc("volm"), *scope, ch});
                // Null marks an element that exists but holds fewer than 4 bytes, for example one
                // created only by audio.fail.
                channels.push_back(v ? Json(*v) : Json(nullptr));
            }
            out["channelVolumes"] = std::move(channels);
            return out;
        });
    (void)world.add_operation("audio.remove_device",
                              [self, object_of](const Json& a) -> util::Result<Json> {
                                  if (auto ok = args::only_keys(a, {"device"}); !ok)
                                      return util::make_error(ok.error());
                                  auto device = object_of(a, "device");
                                  if (!device) return util::make_error(device.error());
                                  self->remove_object(*device);
                                  return Json(nullptr);
                              });
    (void)world.add_operation("audio.add_process", [self](const Json& a) -> util::Result<Json> {
        auto object = args::integer(a, "object");
        auto pid = args::integer(a, "pid");
        if (!object || !pid) return util::make_error("object and pid must be integers");
        if (!a.contains("runningInput") || !a["runningInput"].is_boolean())
            return util::make_error("runningInput must be a boolean");
        self->add_process_object(static_cast<AudioObjectId>(*object),
                                 static_cast<std::int32_t>(*pid), a["runningInput"].get<bool>());
        return Json(nullptr);
    });
    register_capture_operations(self, world);
}

}  // namespace quillmorne::platform::sim
