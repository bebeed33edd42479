#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <type_traits>
#include <vector>

#include "util/text.h"

namespace quillmorne::util {
namespace {

// The length of the well-formed UTF-8 sequence at p[i] (a lead byte of 0x80
// or more): no overlong forms, surrogates or values beyond U+10FFFF; 0 when
// it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t i, std::size_t n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0 || i + len > n || p[i + 1] < lo || p[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
    return len;
}

// SAX consumer that builds an ordered_json and fails on a repeated key.
//
// ordered_json finds a key by walking its members, so inserting through it
// is quadratic in the member count. The members of an open object are
// gathered here instead (the duplicate test uses a tree of the keys seen) and
// moved into the object once it closes, keeping their order.
class StrictBuilder : public nlohmann::json_sax<Json> {
  public:
    // Deeper values are refused: copying and destroying them recurses.
    static constexpr std::size_t kMaxDepth = 128;

    // Generic: a repeated key keeps its last value and members are put in
    // ascending byte order of their names (nlohmann::json's reading).
    explicit StrictBuilder(bool generic) : generic_(generic) {}

    Json result;
    std::string failure;

    bool null() override { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(Json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override {
        return put(Json(v)) != nullptr;
    }
    bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& frame = frames_[depth_ - 1];
        if (!generic_ && repeated(frame, k)) return fail("duplicate key \"" + excerpt(k) + "\"");
        frame.members.emplace_back(std::move(k), Json());
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // The reader's text quotes what it last read: keep that short.
        return fail(excerpt(ex.what(), 200));
    }

  private:
    struct Frame {
        Json* container;
        // Objects only: members in arrival order; the last one waits for its value.
        std::vector<std::pair<std::string, Json>> members;
        // The keys of a large object, for the duplicate test; small ones
        // are searched directly.
        std::set<std::string, std::less<>> keys;
    };
    static constexpr std::size_t kIndexFrom = 16;

    static bool repeated(Frame& frame, const std::string& k) {
        if (frame.members.size() < kIndexFrom) {
            for (const auto& m : frame.members)
                if (m.first == k) return true;
            return false;
        }
        if (frame.keys.empty())
            for (const auto& m : frame.members) frame.keys.insert(m.first);
        return !frame.keys.insert(k).second;
    }

    // Places a value into the open container (or as the top-level value) and
    // returns where it now lives. The place stays put while the value is
    // open: its container grows only after the value is complete.
    Json* put(Json&& v) {
        if (depth_ == 0) {
            if (started_) {
                fail("more than one value");
                return nullptr;
            }
            started_ = true;
            result = std::move(v);
            return &result;
        }
        Frame& frame = frames_[depth_ - 1];
        if (frame.container->is_object()) {
            Json& slot = frame.members.back().second;
            slot = std::move(v);
            return &slot;
        }
        frame.container->push_back(std::move(v));
        return &frame.container->back();
    }
    bool open(Json&& container) {
        if (depth_ >= kMaxDepth)
            return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        Json* slot = put(std::move(container));
        if (slot == nullptr) return false;
        // Frames are kept for the next container at the same depth, with
        // the capacity they grew.
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.container = slot;
        return true;
    }
    bool close() {
        Frame& frame = frames_[depth_ - 1];
        if (frame.container->is_object()) {
            if (generic_) sort_keeping_last(frame.members);
            // Keys are unique already: append without the map's search.
            auto& members = static_cast<Json::object_t::Container&>(
                frame.container->get_ref<Json::object_t&>());
            members.reserve(frame.members.size());
            for (auto& [k, v] : frame.members) members.emplace_back(std::move(k), std::move(v));
            frame.members.clear();
            frame.keys.clear();
        }
        --depth_;
        return true;
    }
    static void sort_keeping_last(std::vector<std::pair<std::string, Json>>& members) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (kept > 0 && members[kept - 1].first == members[i].first)
                members[kept - 1].second = std::move(members[i].second);
            else if (kept++ != i)
                members[kept - 1] = std::move(members[i]);
        }
        members.resize(kept);
    }
    bool fail(std::string why) {
        if (failure.empty()) failure = std::move(why);
        return false;
    }

    bool generic_;
    bool started_ = false;
    std::vector<Frame> frames_;  // frames_[0..depth_) are the open containers
    std::size_t depth_ = 0;
};

// Appends the JSON string form of text as nlohmann's compact dump writes it
// (no ASCII escaping: only '"', '\\' and control characters are escaped).
// False, with out unchanged, when text is not valid UTF-8: the caller then
// uses the library's own replacement.
bool append_escaped(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > run) out.append(text.data() + run, end - run);
    };
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            flush(i);
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                default: {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out.append(esc, 6);
                }
            }
            run = ++i;
            continue;
        }
        // A well-formed multi-byte sequence (no overlong forms, surrogates
        // or values beyond U+10FFFF) is copied as it is.
        const std::size_t len = utf8_sequence_length(p, i, n);
        if (len == 0) {
            out.resize(start);
            return false;
        }
        i += len;
    }
    flush(n);
    out.push_back('"');
    return true;
}

void dump_compact_into(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, child] : v.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                if (!append_escaped(k, out))
                    out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
                out.push_back(':');
                dump_compact_into(child, out);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& child : v.get_ref<const Json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                dump_compact_into(child, out);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::string:
            if (append_escaped(v.get_ref<const std::string&>(), out)) return;
            break;
        case Json::value_t::null:
            out.append("null");
            return;
        case Json::value_t::boolean:
            out.append(v.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char digits[24];
            auto r = v.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>())
                         : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
            out.append(digits, r.ptr);
            return;
        }
        default:  // floating point numbers, binary values
            break;
    }
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dump_sorted_into(const Json& v, std::string& out) {
    if (v.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto& [k, child] : members) {
            if (!first) out += ',';
            first = false;
            out += Json(std::string(k)).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            dump_sorted_into(*child, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& child : v) {
            if (!first) out += ',';
            first = false;
            dump_sorted_into(child, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Writes the compact text of the events of one strict reading as it reads
// them, with the builder's checks (a repeated key, the depth): what
// dump_compact writes for the value the builder would build.
class CompactWriter {
  public:
    explicit CompactWriter(std::string& out) : out_(out) {}

    bool null() { return put("null"); }
    bool boolean(bool v) { return put(v ? "true" : "false"); }
    bool number_integer(std::int64_t v) { return number(v); }
    bool number_unsigned(std::uint64_t v) { return number(v); }
    // plain: the text had no escapes, so it is its own string form.
    bool string(const std::string& v, bool plain) {
        separate();
        return text(v, plain);
    }
    bool start_object() { return open(true, '{'); }
    bool start_array() { return open(false, '['); }
    bool end_object() { return close('}'); }
    bool end_array() { return close(']'); }
    bool key(const std::string& k, bool plain) {
        Frame& frame = frames_[depth_ - 1];
        if (repeated(frame, k)) return false;
        frame.keys.push_back(k);
        if (frame.keys.size() > 1) out_.push_back(',');
        if (!text(k, plain)) return false;
        out_.push_back(':');
        return true;
    }

  private:
    struct Frame {
        bool object = false;
        std::size_t items = 0;                     // arrays
        std::vector<std::string> keys;             // objects: in arrival order
        std::set<std::string, std::less<>> index;  // the keys of a large object
    };
    static constexpr std::size_t kIndexFrom = 16;

    static bool repeated(Frame& frame, const std::string& k) {
        if (frame.keys.size() < kIndexFrom)
            return std::find(frame.keys.begin(), frame.keys.end(), k) != frame.keys.end();
        if (frame.index.empty()) frame.index.insert(frame.keys.begin(), frame.keys.end());
        return !frame.index.insert(k).second;
    }
    // Before a value: the comma between array items (an object's member
    // has it from its key).
    void separate() {
        if (depth_ == 0) return;
        Frame& frame = frames_[depth_ - 1];
        if (!frame.object && frame.items++ > 0) out_.push_back(',');
    }
    bool put(std::string_view word) {
        separate();
        out_.append(word);
        return true;
    }
    template <class Int>
    bool number(Int v) {
        separate();
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        out_.append(digits, r.ptr);
        return true;
    }
    bool text(const std::string& v, bool plain) {
        // Without escapes the reader's text has no quote, backslash or
        // control character and is valid UTF-8: written as it came.
        if (plain) {
            out_.push_back('"');
            out_.append(v);
            out_.push_back('"');
            return true;
        }
        return append_escaped(v, out_);
    }
    bool open(bool object, char bracket) {
        if (depth_ >= StrictBuilder::kMaxDepth) return false;
        separate();
        out_.push_back(bracket);
        // Frames are kept for the next container at the same depth, with
        // the capacity they grew.
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.object = object;
        frame.items = 0;
        frame.keys.clear();
        frame.index.clear();
        return true;
    }
    bool close(char bracket) {
        out_.push_back(bracket);
        --depth_;
        return true;
    }

    std::string& out_;
    std::vector<Frame> frames_;  // frames_[0..depth_) are the open containers
    std::size_t depth_ = 0;
};

// A reader for the common case that feeds the same builder (or the writer of
// the same value's compact text): it takes JSON without fractions or
// exponents and stops at anything else (any error, a float, a long integer),
// and the library's reader then reads the text again and gives the verdict
// and its words. It never accepts what that reader refuses, and builds the
// same values.
template <class Sink>
class FastReader {
  public:
    FastReader(std::string_view text, Sink& builder) : t_(text), b_(builder) {}

    bool read() {
        ws();
        if (!value()) return false;
        ws();
        return i_ == t_.size();
    }

  private:
    static constexpr bool kBuilds = std::is_same_v<Sink, StrictBuilder>;

    bool start(bool object) {
        if constexpr (kBuilds) {
            return object ? b_.start_object(static_cast<std::size_t>(-1))
                          : b_.start_array(static_cast<std::size_t>(-1));
        } else {
            return object ? b_.start_object() : b_.start_array();
        }
    }
    // The string just read (in scratch_) as a member name or a value.
    bool key() {
        if constexpr (kBuilds)
            return b_.key(scratch_);
        else
            return b_.key(scratch_, !escaped_);
    }
    bool text() {
        if constexpr (kBuilds)
            return b_.string(scratch_);
        else
            return b_.string(scratch_, !escaped_);
    }
    void ws() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
            ++i_;
    }
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool value() {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{': {
                ++i_;
                if (!start(true)) return false;
                ws();
                if (i_ < t_.size() && t_[i_] == '}') {
                    ++i_;
                    return b_.end_object();
                }
                while (true) {
                    if (i_ >= t_.size() || t_[i_] != '"') return false;
                    ++i_;
                    if (!string(scratch_) || !key()) return false;
                    ws();
                    if (i_ >= t_.size() || t_[i_] != ':') return false;
                    ++i_;
                    ws();
                    if (!value()) return false;
                    ws();
                    if (i_ >= t_.size()) return false;
                    if (t_[i_] == '}') {
                        ++i_;
                        return b_.end_object();
                    }
                    if (t_[i_] != ',') return false;
                    ++i_;
                    ws();
                }
            }
            case '[': {
                ++i_;
                if (!start(false)) return false;
                ws();
                if (i_ < t_.size() && t_[i_] == ']') {
                    ++i_;
                    return b_.end_array();
                }
                while (true) {
                    if (!value()) return false;
                    ws();
                    if (i_ >= t_.size()) return false;
                    if (t_[i_] == ']') {
                        ++i_;
                        return b_.end_array();
                    }
                    if (t_[i_] != ',') return false;
                    ++i_;
                    ws();
                }
            }
            case '"':
                ++i_;
                return string(scratch_) && text();
            case 't':
                return literal("true") && b_.boolean(true);
            case 'f':
                return literal("false") && b_.boolean(false);
            case 'n':
                return literal("null") && b_.null();
            default:
                return integer();
        }
    }
    bool integer() {
        const bool negative = t_[i_] == '-';
        if (negative) ++i_;
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        const std::size_t digits = i_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && t_[start] == '0')) return false;
        if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) return false;
        std::uint64_t v = 0;
        for (std::size_t k = start; k < i_; ++k) v = v * 10 + static_cast<unsigned>(t_[k] - '0');
        if (negative) return b_.number_integer(-static_cast<std::int64_t>(v));
        return b_.number_unsigned(v);
    }
    bool hex4(std::uint32_t& out) {
        if (t_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // After the opening quote; out gets the decoded text and escaped_ says
    // whether it had escapes.
    bool string(std::string& out) {
        out.clear();
        escaped_ = false;
        const auto* p = reinterpret_cast<const unsigned char*>(t_.data());
        const std::size_t n = t_.size();
        std::size_t run = i_;
        while (i_ < n) {
            const unsigned char c = p[i_];
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i_;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence_length(p, i_, n);
                if (len == 0) return false;
                i_ += len;
                continue;
            }
            if (c < 0x20) return false;
            out.append(t_.data() + run, i_ - run);
            if (c == '"') {
                ++i_;
                return true;
            }
            // A backslash.
            escaped_ = true;
            if (++i_ >= n) return false;
            const char e = t_[i_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (n - i_ < 2 || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
                        i_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_code_point(out, cp);
                    break;
                }
                default:
                    return false;
            }
            run = i_;
        }
        return false;
    }
    static void append_code_point(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view t_;
    Sink& b_;
    std::size_t i_ = 0;
    std::string scratch_;  // the string being read (the builder takes it)
    bool escaped_ = false;
};

Result<Json> parse_with(std::string_view text, bool generic) {
    // A byte order mark is not JSON whitespace.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return make_error("byte order mark before the value");
    {
        StrictBuilder fast(generic);
        if (FastReader<StrictBuilder>(text, fast).read() && fast.failure.empty())
            return std::move(fast.result);
    }
    StrictBuilder builder(generic);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder,
                             nlohmann::detail::input_format_t::json,
                             true /* strict: nothing after the value */);
    } catch (const std::exception& ex) {
        return make_error(excerpt(ex.what(), 200));
    }
    if (!ok) return make_error(builder.failure.empty() ? "invalid JSON" : builder.failure);
    return std::move(builder.result);
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with(text, false); }

Result<Json> parse_generic(std::string_view text) { return parse_with(text, true); }

std::string dump_sorted(const Json& value) {
    std::string out;
    dump_sorted_into(value, out);
    return out;
}

std::string dump_compact(const Json& value) {
    std::string out;
    dump_compact_into(value, out);
    return out;
}

void append_compact(const Json& value, std::string& out) { dump_compact_into(value, out); }

Json JsonText::value() const {
    // The text is one strict value by construction.
    auto value = parse_strict(text_);
    return value ? std::move(value).value() : Json();
}

Result<JsonText> compact_strict(std::string_view text) {
    if (text.size() < 3 || text.substr(0, 3) != "\xEF\xBB\xBF") {
        std::string out;
        out.reserve(text.size());  // never longer than the text it comes from
        CompactWriter writer(out);
        if (FastReader<CompactWriter>(text, writer).read()) return JsonText(std::move(out));
    }
    // Everything the writer stops at: the full reading gives the verdict.
    auto value = parse_strict(text);
    if (!value) return make_error(value.error());
    return JsonText(dump_compact(*value));
}

std::optional<std::int64_t> as_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace quillmorne::util
