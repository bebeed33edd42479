// The notes journal beside a recording: what the meeting page wrote down
// comes back from it after a quit or a crash (a torn last entry skipped), it
// is kept also without a recording, travels with a finish, and a finished
// recording whose meeting was never saved can be found again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "meeting/capture/flac.h"
#include "meeting/capture/recording.h"
#include "support/temp_dir.h"
#include "util/os.h"

namespace quillmorne::meeting::capture {
namespace {

namespace fs = std::filesystem;
using quillmorne::testing::TempDir;
using util::Json;

const std::string kScope(32, 'a');

Json line(int track, int start_ms, const std::string& name, const std::string& text) {
    return {
        {"kind", "line"}, {"track", track}, {"start_ms", start_ms}, {"name", name}, {"text", text}};
}

Json note(int at_ms, const std::string& text) {
    return {{"kind", "note"}, {"atMs", at_ms}, {"text", text}, {"screenAtMs", nullptr}};
}

void append_raw(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

std::optional<Json> journal_of(const fs::path& folder) {
    auto fd = util::open_private_dir(folder, util::DirCreate::None);
    if (!fd) return std::nullopt;
    return read_journal_at(fd->get());
}

// Answers come again and replace their line; a note stays at its moment; an
// entry torn by a crash is skipped and the entries after it still count; a
// new meeting in the same folder starts the notes afresh.
TEST(NotesJournal, ReplaysTheLastAnswerOfEachLineAndSkipsATornEntry) {
    TempDir dir;
    RecordingSlot slot;
    ASSERT_TRUE(slot.open(dir.path(), kScope).ok());
    const fs::path folder = dir.path() / kRecordingFolder;
    ASSERT_TRUE(
        append_journal(slot, {{{"kind", "meeting"}, {"startedAt", 1700000000000}, {"app", "Zoom"}},
                              line(0, 1000, "You", "Let us start"),
                              line(1, 400, "Others", "Hello")}));
    ASSERT_TRUE(append_journal(slot, {note(700, "Who sends the numbers?")}));
    ASSERT_TRUE(append_journal(slot, {line(0, 1000, "You", "Let us start with the budget")}));
    struct stat st {};
    ASSERT_EQ(::stat((folder / kJournalFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A crash in the middle of an entry, then the app goes on writing.
    append_raw(folder / kJournalFile, R"({"kind":"line","track":1,"start_ms":90)");
    ASSERT_TRUE(append_journal(slot, {line(1, 2500, "Others", "By Friday")}));
    append_raw(folder / kJournalFile, R"({"kind":"note","atMs":3000,"te)");

    const auto replayed = journal_of(folder);
    ASSERT_TRUE(replayed) << "no journal";
    const Json expected = {
        {"lines",
         {{{"track", 1}, {"start_ms", 400}, {"name", "Others"}, {"text", "Hello"}},
          {{"track", 0},
           {"start_ms", 1000},
           {"name", "You"},
           {"text", "Let us start with the budget"}},
          {{"track", 1}, {"start_ms", 2500}, {"name", "Others"}, {"text", "By Friday"}}}},
        {"notes", {{{"atMs", 700}, {"text", "Who sends the numbers?"}, {"screenAtMs", nullptr}}}},
        {"startedAt", 1700000000000},
        {"app", "Zoom"}};
    EXPECT_EQ(*replayed, expected) << replayed->dump(1);

    ASSERT_TRUE(append_journal(slot, {{{"kind", "meeting"}, {"startedAt", 1700000100000}},
                                      line(0, 10, "You", "A new meeting")}));
    const auto again = journal_of(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["lines"].size(), 1u) << again->dump();
    EXPECT_EQ((*again)["notes"], Json::array());
    EXPECT_FALSE(again->contains("app"));

    // Nothing open: nothing written, and no folder made for it.
    slot.discard();
    EXPECT_FALSE(append_journal(slot, {line(0, 0, "You", "late")}));
    EXPECT_FALSE(fs::exists(folder));
}

// A meeting taken down without a recording keeps its notes in the scratch
// folder (no audio, no frames), and a normal quit sets them aside at once,
// marked, where the next start lists them; a folder with nothing written
// down goes.
TEST(NotesJournal, NotesWithoutARecordingAreSetAsideAtQuit) {
    TempDir dir;
    const fs::path folder = dir.path() / kRecordingFolder;
    const fs::path leftovers = dir.path() / kRecordingsFolder / kScope / kLeftoversFolder;
    {
        RecordingSlot slot;
        ASSERT_TRUE(slot.open(dir.path(), kScope, nullptr, /*audio=*/false).ok());
        EXPECT_FALSE(fs::exists(folder / "audio.pcm"));
        mix_segment(slot, Segment{std::vector<std::int16_t>(160, 9), 0});  // not kept
        EXPECT_FALSE(fs::exists(folder / "audio.pcm"));
        ASSERT_TRUE(append_journal(slot, {line(0, 0, "You", "Notes only"), note(50, "Why?")}));
        const auto aside = slot.set_aside_at_quit(dir.path());
        ASSERT_TRUE(aside) << "not set aside";
        EXPECT_FALSE(slot.is_open());
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(leftovers / "1" / kQuitMarker));
    const auto listed = list_leftovers(dir.path(), kScope);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].duration_ms, 0u);
    EXPECT_TRUE(listed[0].quit);
    ASSERT_TRUE(listed[0].notes);
    EXPECT_EQ(*listed[0].notes, std::make_pair(std::uint64_t{1}, std::uint64_t{1}));

    // Asked for audio again, the open notes get their recording beside them.
    RecordingSlot slot;
    ASSERT_TRUE(slot.open(dir.path(), kScope, nullptr, false).ok());
    ASSERT_TRUE(append_journal(slot, {line(0, 0, "You", "Then recorded")}));
    ASSERT_TRUE(slot.open(dir.path(), kScope).ok());
    mix_segment(slot, Segment{std::vector<std::int16_t>(160, 9), 0});
    EXPECT_EQ(fs::file_size(folder / "audio.pcm"), 320u);
    ASSERT_TRUE(slot.set_aside_at_quit(dir.path()));
    EXPECT_EQ(list_leftovers(dir.path(), kScope).size(), 2u);

    // Nothing written down and nothing recorded: nothing to keep.
    ASSERT_TRUE(slot.open(dir.path(), kScope, nullptr, false).ok());
    EXPECT_FALSE(slot.set_aside_at_quit(dir.path()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(list_leftovers(dir.path(), kScope).size(), 2u);
}

// A crash: the next run sets the scratch folder aside with its notes, even
// when it holds no audio.
TEST(NotesJournal, ACrashSetsTheNotesAsideWithTheRecording) {
    TempDir dir;
    const fs::path folder = dir.path() / kRecordingFolder;
    fs::create_directories(folder);
    append_raw(folder / kJournalFile, line(0, 0, "You", "Said before the crash").dump() + "\n");
    RecordingSlot slot;
    EXPECT_TRUE(slot.set_aside_earlier(dir.path(), kScope));
    const auto listed = list_leftovers(dir.path(), kScope);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].notes);
    EXPECT_EQ(listed[0].notes->first, 1u);
    EXPECT_FALSE(listed[0].quit);
}

// Finishing takes the notes along; a finished folder that no saved meeting
// names is found again, unless its meeting may be being saved right now.
TEST(NotesJournal, FinishedRecordingsNeverSavedAreFoundWithTheirNotes) {
    TempDir dir;
    for (const std::string id : {"saved", "busy", "lost"}) {
        RecordingSlot slot;
        ASSERT_TRUE(slot.open(dir.path(), kScope).ok());
        mix_segment(slot, Segment{std::vector<std::int16_t>(8000, 300), 0});  // 500 ms
        ASSERT_TRUE(append_journal(slot, {line(0, 0, "You", "In " + id)}));
        auto recording = slot.take();
        ASSERT_TRUE(finish_recording_beneath(dir.path(), {kRecordingFolder},
                                             {kRecordingsFolder, kScope, id})
                        .ok());
    }
    const fs::path account = dir.path() / kRecordingsFolder / kScope;
    const auto lost = journal_of(account / "lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["lines"][0]["text"], "In lost");
    // Not meetings: a finish's staging, a delete's mark, the leftovers.
    fs::create_directories(account / ".m.tmp-1");
    fs::create_directories(account / ".m.deleting");
    fs::create_directories(account / kLeftoversFolder / "1");

    const auto unsaved = list_unsaved_recordings(dir.path(), kScope, {"saved"}, {"busy"});
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_EQ(unsaved[0].id, "lost");
    EXPECT_EQ(unsaved[0].duration_ms, 500u);
    ASSERT_TRUE(unsaved[0].notes);
    EXPECT_EQ(unsaved[0].notes->first, 1u);
    EXPECT_GT(unsaved[0].ended_at_ms, 0);
    EXPECT_EQ(list_unsaved_recordings(dir.path(), kScope, {"saved", "busy", "lost"}, {}).size(),
              0u);
}

}  // namespace
}  // namespace quillmorne::meeting::capture
