/*
 * Produces repeatable meeting data from seeded random generators. The word list is built once and
 * shared, and the long meetings draw on it through a generator that the caller passes in and that
 * moves on with each meeting. Callers that start from the same seed and build the same indices in
 * the same order therefore get the same texts, which lets separate databases be compared. The
 * small records use no randomness and differ only by their number.
 */
#pragma once
// The meeting store benches' corpus: one-hour meetings of speech-like
// words, the small records of the list bench, and a temporary folder.

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "util/json.h"

namespace quillmorne::bench_corpus {

using meeting::store::MeetingRecord;
using util::Json;

// "prefix" followed by the number (built in steps: GCC 12 misreads the
// one-expression form as overflowing).
inline std::string numbered(const char* prefix, int n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

// Creates the folder on construction and deletes it with its contents on destruction. An owner
// should declare it before whatever keeps files open in it, so that those are closed first.
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the unique name over the six X characters, so it needs a writable string
        // and not a temporary path.
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Speech-like words: common English, names and a few with non-ASCII letters.
inline const std::vector<std::string>& words() {
    static const std::vector<std::string> w = [] {
        std::vector<std::string> out = {
            "the",      "and",      "we",       "to",        "that",     "is",       "it",
            "of",       "so",       "a",        "in",        "for",      "on",       "with",
            "think",    "maybe",    "budget",   "release",   "customer", "feature",  "team",
            "next",     "week",     "review",   "plan",      "design",   "number",   "data",
            "question", "because",  "really",   "actually",  "probably", "should",   "could",
            "Größe",    "Übergabe", "Straße",   "café",      "naïve",    "Zoë",      "Ångström",
            "Berlin",   "Paris",    "Anna",     "Marcus",    "project",  "timeline", "risk",
            "deploy",   "backend",  "frontend", "interview", "hiring",   "metrics",  "dashboard"};
        // A generator of its own, so building the list takes no draws from the caller's and the
        // moment of first use does not change the meetings.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> letter('a', 'z');
        for (int i = 0; i < 1500; ++i) {
            std::string word;
            // Lengths cycle from 3 to 10 letters: i = 0 gives 3, i = 7 gives 10 and i = 8 gives 3
            // again.
            const int n = 3 + i % 8;
            for (int j = 0; j < n; ++j) word += static_cast<char>(letter(rng));
            out.push_back(word);
        }
        return out;
    }();
    return w;
}

// One hour: a line every 6 s, about 15 words each (about 55 KB of text).
inline Json hour_of_meeting(int index, std::mt19937& rng) {
    const auto& w = words();
    std::uniform_int_distribution<std::size_t> pick(0, w.size() - 1);
    // Covers the first 41 words of the list, which end at "Zoë".
    std::uniform_int_distribution<int> common(0, 40);
    auto sentence = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            if (i) text += ' ';
            // The first draw chooses the source, the second the word: 30 of 41 times it comes from
            // the first 41 words, otherwise from the whole list. This keeps common words frequent
            // while the made-up ones still appear.
            text += common(rng) < 30 ? w[static_cast<std::size_t>(common(rng))] : w[pick(rng)];
        }
        return text;
    };
    Json lines = Json::array();
    for (int i = 0; i < 600; ++i) {
        std::string text = sentence(15);
        // Plants the phrase in a single line of meeting 250. It is appended without a random draw,
        // so the other texts stay as they would be without it.
        if (index == 250 && i == 300) text += " quarterly zebra review";
        lines.push_back({{"name", numbered("Speaker ", i % 4)},
                         {"text", std::move(text)},
                         {"start_ms", i * 6000},
                         {"end_ms", i * 6000 + 5500}});
    }
    Json notes = Json::array();
    // Ten notes six minutes apart, the last at 3,240,000 ms, so they stay inside the hour.
    for (int i = 0; i < 10; ++i) notes.push_back({{"text", sentence(12)}, {"at", i * 360000}});
    // Braced lists are evaluated from left to right, so the report's sentences take their draws in
    // a fixed order; moving a field changes the texts after it.
    return {{"lines", std::move(lines)},
            {"notes", std::move(notes)},
            {"participants", {"Anna", "Marcus"}},
            {"call", {{"app", "Zoom"}}},
            {"report",
             {{"summary", sentence(60)},
              {"points", {sentence(10), sentence(10), sentence(10)}},
              {"decisions", {sentence(10)}},
              {"open", {sentence(10)}},
              {"tasks", {sentence(8), sentence(8)}}}}};
}

// A small record of the list bench: `i` is its id and start.
inline MeetingRecord small_record(int i) {
    return MeetingRecord{numbered("m", i),
                         numbered("Meeting ", i),
                         i,
                         1800000,
                         "A short summary of what was said.",
                         Json{{"participants", {"Anna", "Marcus"}},
                              {"call", {{"app", "Zoom"}}},
                              {"report", {{"tasks", {"a", "b"}}}},
                              {"lines", {{{"name", "Anna"}, {"text", "hello"}}}}}};
}

}  // namespace quillmorne::bench_corpus
