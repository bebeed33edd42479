#pragma once
// The places a search looks at in one meeting's data, read through the
// project's strict JSON reader, and their compact encoding that the search
// index keeps (internal to the module and its tests).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillmorne::meeting::store::detail {

// The searched places of one meeting's data, in the order they are offered.
struct Places {
    struct Line {
        std::optional<std::string> name;
        std::string text;
        std::optional<std::int64_t> start_ms;
    };
    struct Timed {
        std::string text;
        std::optional<std::int64_t> at;
    };
    std::string summary;
    std::vector<Line> lines;
    std::vector<Timed> notes, screen;
    std::array<std::vector<std::string>, 3> report_lists;  // points, decisions, open
};

// The places of a data value (a value that is not an object has none).
Places places_of(const util::Json& data);
// The places of a data text, or nothing when util::parse_strict refuses it.
std::optional<Places> read_places(std::string_view data_text);

// The encoded places, read one at a time.
enum class PlaceKind : std::uint8_t { Summary = 1, Line, NamedLine, Note, Screen, Report };
struct Place {
    PlaceKind kind = PlaceKind::Summary;
    std::string_view name;  // NamedLine
    std::string_view text;
    std::optional<std::int64_t> at;
};
std::string encode_places(const Places& places);
class PlaceDecoder {
  public:
    explicit PlaceDecoder(std::string_view encoded);
    // 1: `out` holds the next place; 0: no more; -1: the encoding is damaged.
    int next(Place& out);

  private:
    bool take(std::size_t n, std::string_view& out);
    std::string_view rest_;
    bool damaged_ = false;
    bool ended_ = false;
};

// Queries that must be tested against the raw data text.
bool query_needs_raw_text(std::string_view lowered_query);

// Every escape of the text stands for '"', '\' or a control character.
bool only_store_escapes(std::string_view data_text);

}  // namespace quillmorne::meeting::store::detail
