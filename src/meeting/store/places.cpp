// The places of a meeting's data and their encoding.

#include "meeting/store/places.h"

#include <string.h>

namespace quillmorne::meeting::store::detail {
namespace {

using util::Json;

// Bumped whenever the encoding changes: places of another format read as
// damaged, and the meeting is searched through its data text and indexed
// again.
constexpr std::uint8_t kFormat = 1;
// Stands where a place's kind byte would. PlaceKind starts at 1, so the two cannot be confused.
constexpr std::uint8_t kEnd = 0;

// ---- encoding ----

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Writes the low byte first whatever the machine's own order, and get_u64 reads it back the same
// way: 300 in 4 bytes is 2C 01 00 00. `bytes` must not exceed 8, the width of the value.
void put_u64(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
    // Four bytes hold the length, so a text must be under 4 GiB. Its bytes follow unescaped, which
    // lets the decoder hand out views instead of copies.
    put_u64(out, text.size(), 4);
    out.append(text);
}

void put_time(std::string& out, const std::optional<std::int64_t>& at) {
    // A missing time costs one byte, a present one nine. Negative times survive the cast to
    // unsigned because next() casts them back.
    put_u8(out, at ? 1 : 0);
    if (at) put_u64(out, static_cast<std::uint64_t>(*at), 8);
}

std::uint64_t get_u64(std::string_view bytes) {
    std::uint64_t v = 0;
    // The test comes before the decrement, so the unsigned index stops cleanly at 0 and empty
    // input gives 0.
    for (std::size_t i = bytes.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A text member, or empty when it is missing or not a string.
std::string text_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A time member: an integer that fits a signed 64-bit integer.
std::optional<std::int64_t> time_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? util::as_int64(*value) : std::nullopt;
}

// The elements of an array member (none when it is not an array).
const Json::array_t* array_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_array() ? &value->get_ref<const Json::array_t&>() : nullptr;
}

}  // namespace

Places places_of(const Json& data) {
    Places places;
    if (!data.is_object()) return places;
    if (const auto* lines = array_of(data, "lines")) {
        for (const auto& line : *lines) {
            // Only elements that are not objects are dropped; an object without a usable text
            // stays as a line with an empty text.
            if (!line.is_object()) continue;
            Places::Line out;
            // An empty name still counts as a name: the line becomes a NamedLine and a hit on
            // "hello" reads ": hello".
            if (const Json* name = member(line, "name"); name && name->is_string())
                out.name = name->get<std::string>();
            out.text = text_of(line, "text");
            out.start_ms = time_of(line, "start_ms");
            places.lines.push_back(std::move(out));
        }
    }
    if (const auto* notes = array_of(data, "notes")) {
        for (const auto& note : *notes)
            if (note.is_object())
                places.notes.push_back({text_of(note, "text"), time_of(note, "at")});
    }
    // Screen entries keep their text under "note" and their time under "atMs", unlike the notes
    // above.
    if (const auto* screen = array_of(data, "screen")) {
        for (const auto& shot : *screen)
            if (shot.is_object())
                places.screen.push_back({text_of(shot, "note"), time_of(shot, "atMs")});
    }
    if (const Json* report = member(data, "report"); report && report->is_object()) {
        places.summary = text_of(*report, "summary");
        // This order fixes each list's index in report_lists and so the order of the hits. The
        // encoding does not record which list an item came from.
        static constexpr std::array<std::string_view, 3> kLists = {"points", "decisions", "open"};
        for (std::size_t i = 0; i < kLists.size(); ++i) {
            if (const auto* items = array_of(*report, kLists[i]))
                for (const auto& item : *items)
                    if (item.is_string()) places.report_lists[i].push_back(item.get<std::string>());
        }
    }
    return places;
}

std::optional<Places> read_places(std::string_view data_text) {
    // Refused text gives nothing, while valid JSON that is not an object, such as [], gives empty
    // places.
    auto data = util::parse_strict(data_text);
    if (!data) return std::nullopt;
    return places_of(*data);
}

// Places must be written in the order match_data offers them, since a meeting's hits stop at a
// limit and the order decides which are kept. With no places at all the result is 7 bytes: format,
// Summary kind, four zero length bytes, end.
std::string encode_places(const Places& places) {
    std::string out;
    put_u8(out, kFormat);
    put_u8(out, static_cast<std::uint8_t>(PlaceKind::Summary));
    put_text(out, places.summary);
    for (const auto& line : places.lines) {
        put_u8(out, static_cast<std::uint8_t>(line.name ? PlaceKind::NamedLine : PlaceKind::Line));
        if (line.name) put_text(out, *line.name);
        put_text(out, line.text);
        put_time(out, line.start_ms);
    }
    for (const auto& note : places.notes) {
        put_u8(out, static_cast<std::uint8_t>(PlaceKind::Note));
        put_text(out, note.text);
        put_time(out, note.at);
    }
    for (const auto& shot : places.screen) {
        put_u8(out, static_cast<std::uint8_t>(PlaceKind::Screen));
        put_text(out, shot.text);
        put_time(out, shot.at);
    }
    for (const auto& list : places.report_lists) {
        for (const auto& item : list) {
            put_u8(out, static_cast<std::uint8_t>(PlaceKind::Report));
            put_text(out, item);
        }
    }
    put_u8(out, kEnd);  // a text cut short is seen as damaged
    return out;
}

PlaceDecoder::PlaceDecoder(std::string_view encoded) : rest_(encoded) {
    std::string_view format;
    // On empty input take() fails and marks the damage itself, so format[0] is not read. The first
    // next() then reports it.
    if (!take(1, format) || static_cast<unsigned char>(format[0]) != kFormat) damaged_ = true;
}

bool PlaceDecoder::take(std::size_t n, std::string_view& out) {
    // Checked first because substr would quietly return a shorter view. A failed take consumes
    // nothing.
    if (n > rest_.size()) {
        damaged_ = true;
        return false;
    }
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
}

int PlaceDecoder::next(Place& out) {
    // Both outcomes stick: further calls repeat the same answer without reading on.
    if (damaged_ || ended_) return damaged_ ? -1 : 0;
    std::string_view bytes;
    auto text = [&](std::string_view& into) {
        // The left take must run first, as it fills `bytes` with the length that the right one
        // uses.
        return take(4, bytes) && take(static_cast<std::size_t>(get_u64(bytes)), into);
    };
    auto time = [&](std::optional<std::int64_t>& into) {
        if (!take(1, bytes)) return false;
        if (bytes[0] == 0) {
            into.reset();
            return true;
        }
        if (bytes[0] != 1 || !take(8, bytes)) return false;
        into = static_cast<std::int64_t>(get_u64(bytes));
        return true;
    };
    if (!take(1, bytes)) return -1;
    if (static_cast<unsigned char>(bytes[0]) == kEnd) {
        ended_ = true;
        // Bytes left after the end mark mean damage too.
        damaged_ = !rest_.empty();
        return damaged_ ? -1 : 0;
    }
    // Callers reuse one Place, so a name or time from the previous call must not linger. The views
    // set below point into the encoded buffer, which must outlive them.
    out = Place{};
    out.kind = static_cast<PlaceKind>(static_cast<unsigned char>(bytes[0]));
    bool ok = true;
    switch (out.kind) {
        case PlaceKind::Summary:
        case PlaceKind::Report:
            ok = text(out.text);
            break;
        case PlaceKind::NamedLine:
            ok = text(out.name) && text(out.text) && time(out.at);
            break;
        case PlaceKind::Line:
        case PlaceKind::Note:
        case PlaceKind::Screen:
            ok = text(out.text) && time(out.at);
            break;
        default:
            ok = false;
    }
    if (!ok) {
        // An unknown kind (7, say) or a presence byte other than 0 or 1 does not pass through a
        // failing take(), so the damage is recorded here.
        damaged_ = true;
        return -1;
    }
    return 1;
}

bool query_needs_raw_text(std::string_view q) {
    // The unsigned cast keeps the bytes of non-ASCII characters, negative where char is signed,
    // from counting as control characters.
    for (const char c : q)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

bool only_store_escapes(std::string_view text) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Jumps from backslash to backslash, so text without escapes takes a single scan.
        const void* found = ::memchr(text.data() + i, '\\', text.size() - i);
        if (found == nullptr) return true;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        if (i + 1 >= text.size()) return false;
        const char c = text[i + 1];
        if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
            // Both bytes are skipped together, so the second backslash of an escaped pair is not
            // taken for the start of another escape.
            i += 2;
        } else if (c == 'u' && i + 5 < text.size() && text[i + 2] == '0' && text[i + 3] == '0' &&
                   (text[i + 4] == '0' || text[i + 4] == '1') && hex(text[i + 5])) {
            i += 6;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace quillmorne::meeting::store::detail
