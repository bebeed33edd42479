// The update service against the stand-in's release feed, on the simulated
// Mac and its clock: checks and the staged rollout, download and
// verification, installation with its bookkeeping, and the scheduler.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/sim/sim_platform.h"
#include "standin/standin.h"
#include "standin/updates_area.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "updates/update_service.h"
#include "window/window_state.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using namespace std::chrono_literals;
using standin::ArchiveEntry;
using updates::UpdateService;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Drives a real update service against a local HTTPS release feed while the Mac, its file system
// and its clock are simulated. A test publishes a release on its own feed channel, builds the
// service with make(), then either calls the service directly or lets the scheduler work as the
// clock is advanced. Results are read back from the status, the events sent to the app, the store,
// the server's request counts and the files of the installed bundle. One server is shared by the
// tests of a suite, so offers, request counts and scripted faults are kept apart by channel.
// Offers and configuration changes have to be in place before the step that reads them, and the
// service is shut down before the fixture goes.
const fs::path kBundle = "/Applications/quillmorne.app";

// The fake app with a main window whose visibility and focus the test sets.
class MainWindow : public FakeWindow {
  public:
    MainWindow() : FakeWindow("main") {}
    // Both are atomic because the scheduler asks for them from its own threads while the test sets
    // them. They start as a person working in the app, so a scheduled install is held back until a
    // test changes one of them or the idle time.
    std::atomic<bool> visible{true}, focused{true};
    shell::Result<bool> is_visible() override { return visible.load(); }
    shell::Result<bool> is_focused() override { return focused.load(); }
};
class TestApp : public FakeApp {
  public:
    std::shared_ptr<MainWindow> main = std::make_shared<MainWindow>();
    // Hands out the same window object each time for "main", so a change a test makes through
    // app_.main is what the service sees at its next tick. Other labels go to the base class.
    std::shared_ptr<shell::Window> get_window(const std::string& label) override {
        if (label == "main") return main;
        return FakeApp::get_window(label);
    }
};

class Updates : public ::testing::Test {
  protected:
    // googletest runs this once for Updates and again for Scheduler, which inherits it, so each
    // suite has a server of its own. The routes are added before the server starts to take
    // requests.
    static void SetUpTestSuite() {
        server_ = new standin::Server(standin::make_test_authority());
        area_ = new standin::UpdatesArea();
        server_->add_routes(area_->routes());
        server_->start();
    }
    // Undoes the setup in reverse: the server stops and goes before the area whose routes it
    // serves.
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
        delete area_;
    }

    void SetUp() override {
        // The clock's settle waits for the work the scheduler hands to the pool.
        settle_blocking_work(runtime_, sim_.clock);
        // The test's name becomes its feed channel. Feed and archive paths contain the channel, so
        // a count from requests_to() covers this test's requests and not those of an earlier one
        // on the shared server.
        channel_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Drops faults that an earlier test scripted on the shared server and that were not used
        // up.
        server_->clear_faults();
        store_ = storage::Storage::open(dir_.path() / "quillmorne.db", sim_.clock).value();
        window_ = std::make_shared<window::WindowState>(sim_.clock);
        // The window state reaches the service through the app: the dependencies that make() fills
        // in have no field for it. It is therefore managed here, before a service exists. Its last
        // activity is then set 60 minutes back, well past the 20 minutes for which a recent
        // dictation holds an install.
        app_.manage(window_);
        // The last dictation was long ago: nothing holds back unless a test says so.
        window_->last_overlay_activity_ms.store(sim_.clock->unix_ms() - 3'600'000);
    }
    // Ends the service's work while the runtime, the store and the flags its callbacks read still
    // exist. The pointer is null when a test reset it after its last round or never called make().
    void TearDown() override {
        if (service_) service_->shutdown();
    }

    std::string feed_url() const {
        return server_->origin() + standin::UpdatesArea::feed_path(channel_);
    }
    // A later offer on the channel takes the place of the earlier one for the next check, which
    // the rollout tests use to change the feed under a running service.
    void offer(standin::OfferedRelease release) { area_->offer(channel_, std::move(release)); }
    // Signs with key_, whose public half make() gives to the updater, so the release passes
    // verification. A test of a bad signature builds its release itself.
    void offer(const std::string& version) { offer(standin::signed_release(key_, version)); }

    // Builds a service that runs as `version`, with `attempt` as the install record left by an
    // earlier run. Endpoint, key and limits are fixed here, so config_edit must be set before the
    // call. A second call replaces service_; tests that build several shut the previous one down
    // first.
    std::shared_ptr<UpdateService> make(std::string version = "0.9.0",
                                        std::optional<updates::Attempt> attempt = std::nullopt) {
        updates::UpdaterConfig config;
        config.endpoint = feed_url();
        config.public_key = standin::public_key_base64(key_);
        // The stand-in shares a loaded machine with the test: generous
        // limits, which a case about a limit shortens (config_edit).
        config.connect_timeout = 120s;
        config.feed_timeout = 120s;
        config.download_timeout = 120s;
        // Runs after the generous defaults, so a case's shorter limit wins, and before the updater
        // receives its copy of the configuration.
        config_edit(config);
        net::ClientOptions options;
        // The server's certificate comes from a test authority that no system trust store knows.
        // Without this the TLS handshake would fail and each check would end as check_failed.
        options.extra_trust_pem = server_->authority().ca_pem;
        updates::InstallTarget target;
        target.files = sim_.services.files;
        target.bundle_path = [] { return std::optional<fs::path>(kBundle); };
        updates::UpdateDeps deps;
        deps.clock = sim_.clock;
        deps.storage = store_;
        deps.updater = std::make_shared<updates::Updater>(
            config, std::make_shared<net::ClientFactory>(options), target);
        // These callbacks capture the fixture and read its atomics from the service's threads, so
        // the service must have stopped working before the fixture is destroyed.
        deps.meeting_running = [this](shell::App&) { return meeting_.load(); };
        deps.idle_seconds = [this] { return idle_.load(); };
        deps.spawn_blocking = [this](std::function<void()> task) {
            // Counts the tasks handed to the pool, which lets a test tell a check that ran there
            // from one that ran on the scheduler's timer.
            ++spawned_;
            runtime_.spawn_blocking(std::move(task));
        };
        deps.tasks = tasks_;
        updates::UpdateServiceStart start;
        start.current_version = std::move(version);
        start.attempt = std::move(attempt);
        start.enabled = true;
        // The first scheduled check is due 90 s after creation. With ticks of 60 s, the tick at 60
        // s passes it by and the one at 120 s runs it.
        start.next_check_ms = sim_.clock->unix_ms() + 90'000;
        service_ = std::make_shared<UpdateService>(start, deps);
        app_.manage(service_);
        return service_;
    }

    Json status() { return updates::update_status_json(service_->status()); }
    // Collects the status payloads in the order the app received them. The list goes back to the
    // start of the test, so a test that wants the latest one takes back().
    std::vector<Json> statuses() {
        std::vector<Json> out;
        for (const auto& [name, payload] : app_.events())
            if (name == "update-status") out.push_back(payload);
        return out;
    }
    // Turns a path on the simulated Mac into the real path behind it, so that std::filesystem can
    // look at it.
    fs::path host(const fs::path& mac) { return sim_.services.files->host_path(mac); }
    // The bundle the simulated Mac starts with has no readable version, so nullopt stands for the
    // old application and "0.9.1" for the new one. A missing bundle could give nullopt too, which
    // is why the tests also check that the executable exists.
    std::optional<std::string> installed_version() {
        return updates::bundle_short_version(host(kBundle));
    }
    // Places the last overlay activity `ms_ago` before the simulated now. Shown and under 10
    // minutes old counts as dictating; hidden and under 20 minutes old counts as a recent
    // dictation. The stamp is fixed, so ticks age it: dictate(1000) followed by one tick is 61 s
    // old when the scheduler looks.
    void dictate(std::int64_t ms_ago, bool shown = true) {
        window_->overlay_active.store(shown);
        window_->last_overlay_activity_ms.store(sim_.clock->unix_ms() - ms_ago);
    }
    std::int64_t now() { return sim_.clock->unix_ms(); }

    static standin::Server* server_;
    static standin::UpdatesArea* area_;
    // Declared first: it outlives the service, whose work it runs.
    runtime::AsyncRuntime runtime_{1, 2};
    std::atomic<int> spawned_{0};
    // Does nothing by default, so make() can call it without a test for an empty function.
    std::function<void(updates::UpdaterConfig&)> config_edit = [](updates::UpdaterConfig&) {};
    std::string channel_;
    TempDir dir_{"qm-updates"};
    platform::sim::SimPlatform sim_ = make_sim();
    std::shared_ptr<storage::Storage> store_;
    std::shared_ptr<window::WindowState> window_;
    standin::SigningKey key_ = standin::make_signing_key();
    std::atomic<bool> meeting_{false};
    std::atomic<double> idle_{0.0};
    TestApp app_;
    // The app's delayed tasks, shared with other owners; outlives the service.
    std::shared_ptr<runtime::DelayedTasks> tasks_ =
        std::make_shared<runtime::DelayedTasks>(sim_.clock);
    // Declared last, so the fixture's share of the service is given up first, while the members
    // its callbacks use still stand.
    std::shared_ptr<UpdateService> service_;
};
standin::Server* Updates::server_ = nullptr;
standin::UpdatesArea* Updates::area_ = nullptr;

// Pins the buckets to fixed values, since a change in how they are computed would move
// installations to other places in a running rollout. The version is part of the input: one seed
// gives 92 for 0.9.1 and 15 for 0.9.2, and the rollout tests below build on these two numbers. An
// empty seed has a bucket as well.
TEST(RolloutBucket, IsTheFirstTwoDigestBytesModuloAHundred) {
    EXPECT_EQ(updates::rollout_bucket("1234567890123456", "0.9.1"), 92);
    EXPECT_EQ(updates::rollout_bucket("1234567890123456", "0.9.2"), 15);
    EXPECT_EQ(updates::rollout_bucket("abcdefghijklmnopqrstuvwxyz", "1.0.0"), 98);
    EXPECT_EQ(updates::rollout_bucket("", "x"), 41);
}

TEST(UpdateTiming, BackOffAndPause) {
    // The delay starts at 40 minutes and doubles with each failure: 40, 80, 160, then 320 minutes.
    // It stays at 320 from the fourth failure on, as the value for 40 failures shows.
    EXPECT_EQ(updates::install_backoff(1), 2'400'000ms);
    EXPECT_EQ(updates::install_backoff(2), 4'800'000ms);
    EXPECT_EQ(updates::install_backoff(3), 9'600'000ms);
    EXPECT_EQ(updates::install_backoff(4), 19'200'000ms);
    EXPECT_EQ(updates::install_backoff(40), 19'200'000ms);
    // Three failures, exhausted at time 1000, by an app running 0.9.0. The pause lasts 24 hours,
    // or 86,400,000 ms: one millisecond before the end it still holds, at the end it is over. It
    // does not apply once another version runs, nor with two failures, even though a time is
    // recorded.
    const updates::Attempt three{"0.9.0", "0.9.1", 3, 1000, false};
    EXPECT_TRUE(updates::attempt_paused(three, "0.9.0", 1000 + 86'399'999));
    EXPECT_FALSE(updates::attempt_paused(three, "0.9.0", 1000 + 86'400'000));
    EXPECT_FALSE(updates::attempt_paused(three, "0.9.1", 1000));
    EXPECT_FALSE(
        updates::attempt_paused(updates::Attempt{"0.9.0", "0.9.1", 2, 1000, false}, "0.9.0", 1000));
    EXPECT_TRUE(updates::is_prerelease("0.9.0-beta.1"));
    // Build metadata after a plus sign does not make a version a pre-release in semantic
    // versioning; a part after a hyphen does.
    EXPECT_FALSE(updates::is_prerelease("0.9.0+build"));
}

TEST_F(Updates, ACheckDownloadsVerifiesAndStagesTheRelease) {
    offer("0.9.1");
    auto s = make();
    const auto t0 = now();
    s->check_for_update(app_, false);
    const auto st = status();
    EXPECT_EQ(st["phase"], "ready");
    EXPECT_EQ(st["version"], "0.9.1");
    EXPECT_EQ(st["notes"], "Fixes and improvements.");
    EXPECT_EQ(st["error"], nullptr);
    EXPECT_EQ(st["progress"], nullptr);
    EXPECT_EQ(st["lastCheckMs"], t0);
    EXPECT_EQ(st["required"], false);
    // The phases the pages saw, in order; progress reached 100 while downloading.
    std::vector<std::string> phases;
    // The download sends several statuses as its progress moves, so equal phases in a row are
    // folded into one before the order is compared.
    for (const auto& e : statuses())
        if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "downloading", "ready"}));
    bool saw_full = false;
    for (const auto& e : statuses()) saw_full |= e["progress"] == 100;
    EXPECT_TRUE(saw_full);
    // The next check 2 to 6 hours on; a first install within the hour.
    EXPECT_GE(s->next_check_ms(), t0 + 7'200'000);
    EXPECT_LT(s->next_check_ms(), t0 + 21'600'000);
    EXPECT_GE(s->install_not_before_ms(), t0);
    EXPECT_LT(s->install_not_before_ms(), t0 + 3'600'000);
    // The seed stays for the next check.
    const auto seed = store_->get("device:updates.seed");
    ASSERT_TRUE(seed.is_string());
    EXPECT_GE(seed.get<std::string>().size(), 16u);
    s->check_for_update(app_, false);
    // The seed decides the rollout bucket. A new one at each check would draw a new bucket for the
    // same version, and an installation held back now could be let in at the next check.
    EXPECT_EQ(store_->get("device:updates.seed"), seed);
    // The same version staged already: nothing downloaded twice.
    EXPECT_EQ(server_->requests_to(standin::UpdatesArea::archive_path(channel_, "0.9.1")).size(),
              1u);
}

TEST_F(Updates, ALegacySignatureAndAChunkedDownloadAreFine) {
    auto release = standin::signed_release(key_, "0.9.1");
    // Replaces the signature from signed_release with one in the older form over the same archive,
    // so the form is the one thing that differs.
    release.signature =
        standin::sign_file(key_, release.archive, standin::release_comment("0.9.1"), true);
    offer(release);
    server_->script(standin::UpdatesArea::archive_path(channel_, "0.9.1"),
                    standin::Fault::delivered(standin::Fault::Delivery::Chunked));
    auto s = make();
    s->check_for_update(app_, true);
    EXPECT_EQ(status()["phase"], "ready");
    for (const auto& e : statuses()) {
        if (e["phase"] == "downloading") {
            EXPECT_EQ(e["progress"], 0);  // no length, no progress
        }
    }
}

// Each bad input is refused: nothing staged, the installed bundle untouched,
// and the status says why.
TEST_F(Updates, BadReleasesAreRefused) {
    const std::string archive_path = standin::UpdatesArea::archive_path(channel_, "0.9.1");
    struct Case {
        std::string name;
        std::function<void()> prepare;
        // The error tells how far the check came. check_failed means the feed gave no usable
        // release, so no download was tried; download_failed means a release was read but its
        // archive or signature was refused.
        std::string error;
    };
    auto other_key = standin::make_signing_key();
    std::vector<Case> cases = {
        {"tampered archive",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             // Flips one bit in the middle. The size stays as it was, so the change has to be
             // caught by the signature and not by a length check.
             r.archive[r.archive.size() / 2] ^= 1;
             offer(r);
         },
         "download_failed"},
        {"wrong key", [&] { offer(standin::signed_release(other_key, "0.9.1")); },
         "download_failed"},
        {"truncated signature",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             r.signature.resize(r.signature.size() - 30);
             offer(r);
         },
         "download_failed"},
        {"malformed signature",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             // Has the four lines of a signature file, but the encoded ones cannot be decoded. The
             // updater has to report this as a failed download and not break on it.
             r.signature = "untrusted comment: x\nnot base64\ntrusted comment: y\nzzz\n";
             offer(r);
         },
         "download_failed"},
        {"comment for another version",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             // The signature is valid for this archive, but its signed comment names 0.9.2 while
             // the feed announces 0.9.1. The comment ties an archive to its version, so a properly
             // signed archive cannot be offered under another number.
             r.signature = standin::sign_file(key_, r.archive, standin::release_comment("0.9.2"));
             offer(r);
         },
         "download_failed"},
        {"comment without a version",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             r.signature = standin::sign_file(key_, r.archive, "timestamp:1");
             offer(r);
         },
         "download_failed"},
        {"truncated download",
         [&] {
             offer("0.9.1");
             server_->script(archive_path,
                             standin::Fault::delivered(standin::Fault::Delivery::Truncated));
         },
         "download_failed"},
        {"archive answers 500",
         [&] {
             offer("0.9.1");
             server_->script(archive_path, standin::Fault::fail(500));
         },
         "download_failed"},
        {"oversize download",
         [&] {
             offer("0.9.1");
             config_edit = [](updates::UpdaterConfig& c) { c.archive_limit = 64; };
         },
         "download_failed"},
        {"archive over http",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             // The plain http address is refused while the feed is read, hence check_failed and
             // not download_failed: nothing is fetched from it.
             r.url = "http://127.0.0.1:1/a.tar.gz";
             offer(r);
         },
         "check_failed"},
        {"duplicate keys",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             r.feed = R"({"version":"0.9.1","version":"0.9.2","platforms":{}})";
             offer(r);
         },
         "check_failed"},
        {"wrong types",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             r.feed =
                 R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":1,"signature":"eA=="}}})";
             offer(r);
         },
         "check_failed"},
        {"version that does not parse", [&] { offer("1.0"); }, "check_failed"},
        {"feed nested deeper than 128 levels",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             r.extra_json = R"({"deep":)" + std::string(200, '[') + std::string(200, ']') + "}";
             offer(r);
         },
         "check_failed"},
        {"a 200 whose text says 404",
         [&] {
             auto r = standin::signed_release(key_, "0.9.1");
             // That there is no release is read from the status code alone. A 200 whose body
             // speaks of a 404 is an unusable feed, so it must end as an error and not as a quiet
             // "no update".
             r.feed = R"({"error":"404 was not found, no valid release JSON"})";
             offer(r);
         },
         "check_failed"},
        {"feed answers 500",
         [&] {
             server_->script(standin::UpdatesArea::feed_path(channel_), standin::Fault::fail(500));
         },
         "check_failed"},
        {"feed that stalls",
         [&] {
             offer("0.9.1");
             // The feed answers after 5,000 ms at the earliest, far beyond this 300 ms limit, so
             // the check ends by its time-out.
             config_edit = [](updates::UpdaterConfig& c) { c.feed_timeout = 300ms; };
             server_->script(standin::UpdatesArea::feed_path(channel_),
                             standin::Fault::stalled(5000ms));
         },
         "check_failed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left in the feed, the faults and the configuration. This
        // comes before prepare(), which sets up the new case, and prepare() comes before make(),
        // which reads config_edit.
        area_->withdraw(channel_);
        server_->clear_faults();
        config_edit = [](updates::UpdaterConfig&) {};
        c.prepare();
        auto s = make();
        const auto t0 = now();
        s->check_for_update(app_, true);
        const auto st = status();
        EXPECT_EQ(st["error"], c.error);
        EXPECT_EQ(st["phase"], "idle");
        EXPECT_EQ(st["version"], nullptr);
        EXPECT_EQ(s->staged_version(), std::nullopt);
        EXPECT_EQ(s->next_check_ms(), t0 + 900'000);  // retried in 15 minutes
        EXPECT_EQ(installed_version(), std::nullopt);
        EXPECT_TRUE(fs::exists(host(kBundle / "Contents/MacOS/quillmorne")));
        EXPECT_EQ(app_.restarts(), 0);
        s->shutdown();
        service_.reset();
    }
}

TEST_F(Updates, NoReleaseComesFromTheStatusOnlyAndDropsTheStagedOne) {
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    ASSERT_EQ(s->staged_version(), "0.9.1");
    s->set_phase(updates::UpdatePhase::Ready);
    // The feed now answers 404, which means that no release is offered. Unlike a failed check,
    // this is no error, and it takes back a version that was already staged.
    area_->withdraw(channel_);  // 404
    s->check_for_update(app_, false);
    EXPECT_EQ(status()["phase"], "idle");
    EXPECT_EQ(status()["error"], nullptr);
    EXPECT_EQ(s->staged_version(), std::nullopt);
    // An older or equal version is no release either.
    offer("0.9.0");
    s->check_for_update(app_, false);
    EXPECT_EQ(status()["phase"], "idle");
    EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(Updates, AFailedCheckKeepsTheStagedRelease) {
    offer("0.9.1");
    auto s = make("0.9.0-beta.1");
    s->check_for_update(app_, false);
    EXPECT_EQ(s->next_check_ms(), now() + 600'000);  // pre-release: every 10 minutes
    // The fault is used up by one request, so the second check fails and the third one reads the
    // feed again. The failure is shown beside the staged release and leaves the phase at ready.
    server_->script(standin::UpdatesArea::feed_path(channel_), standin::Fault::fail(503));
    s->check_for_update(app_, false);
    EXPECT_EQ(status()["phase"], "ready");
    EXPECT_EQ(status()["error"], "check_failed");
    EXPECT_EQ(s->staged_version(), "0.9.1");
    s->check_for_update(app_, false);  // a good check clears check_failed
    EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(Updates, TheRolloutHoldsBackByBucket) {
    // A seed whose bucket for 0.9.1 is 92.
    ASSERT_TRUE(store_->set("device:updates.seed", Json("1234567890123456")));
    // A release is let through when the bucket is below the rollout: 92 is held back at 92 and
    // passes at 93. A manual check passes at any rollout above 0, but 0 stops it too. Values that
    // are no whole number from 0 to 100 set no limit. A minimum version above the running 0.9.0
    // makes the release required and overrides a rollout of 0; an equal or unreadable one does
    // not.
    struct Case {
        std::string extra;
        bool manual;
        bool staged;
    } cases[] = {
        {R"({"rollout":92})", false, false},
        {R"({"rollout":93})", false, true},
        {R"({"rollout":100})", false, true},
        {R"({"rollout":0})", true, false},
        {R"({"rollout":1})", true, true},
        {R"({"rollout":101})", false, true},
        {R"({"rollout":-5})", false, true},
        {R"({"rollout":50.5})", false, true},
        {R"({"rollout":"50"})", false, true},
        {R"({"rollout":0,"minimumVersion":"1.0.0"})", false, true},
        {R"({"rollout":0,"minimumVersion":"0.9.0"})", false, false},
        {R"({"rollout":0,"minimumVersion":"one"})", false, false},
        {R"({"rollout":0,"minimumVersion":100})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra + (c.manual ? " manual" : ""));
        auto r = standin::signed_release(key_, "0.9.1");
        r.extra_json = c.extra;
        offer(r);
        // Each case gets a new service, so nothing is staged at its start, but the store is
        // shared, so the seed and its bucket of 92 stay.
        auto s = make();
        s->check_for_update(app_, c.manual);
        EXPECT_EQ(s->staged_version().has_value(), c.staged);
        EXPECT_EQ(status()["phase"], c.staged ? "ready" : "idle");
        if (c.extra.find("1.0.0") != std::string::npos) {
            EXPECT_EQ(status()["required"], true);
        }
        s->shutdown();
        service_.reset();
    }
}

TEST_F(Updates, ARolloutHoldingBackTheStagedVersionDropsItAndAnotherKeepsIt) {
    ASSERT_TRUE(
        store_->set("device:updates.seed", Json("1234567890123456")));  // 0.9.1: 92, 0.9.2: 15
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    ASSERT_EQ(s->staged_version(), "0.9.1");
    auto r = standin::signed_release(key_, "0.9.2");
    // The bucket for 0.9.2 is 15, which is not below 10, so that version is held back. This says
    // nothing against the staged 0.9.1, which stays ready.
    r.extra_json = R"({"rollout":10})";
    offer(r);
    s->check_for_update(app_, false);
    EXPECT_EQ(s->staged_version(), "0.9.1");
    EXPECT_EQ(status()["phase"], "ready");
    r = standin::signed_release(key_, "0.9.1");
    // Now the staged version itself is limited: its bucket of 92 is not below 50, so it is dropped
    // again. Lowering the rollout thus takes a release back from installations that have it staged
    // but not installed.
    r.extra_json = R"({"rollout":50})";
    offer(r);
    s->check_for_update(app_, false);
    EXPECT_EQ(s->staged_version(), std::nullopt);
    EXPECT_EQ(status()["phase"], "idle");
}

TEST_F(Updates, AnInstallSwapsTheBundleKeepsThePreviousAndRestarts) {
    offer("0.9.1");
    auto s = make();
    // No check ran before this call: with nothing staged, install_update fetches and verifies the
    // release itself. nullopt means success.
    EXPECT_EQ(s->install_update(app_, true), std::nullopt);
    EXPECT_EQ(app_.restarts(), 1);
    EXPECT_EQ(installed_version(), "0.9.1");
    EXPECT_TRUE(
        fs::exists(host("/Applications/.quillmorne.app.previous/Contents/MacOS/quillmorne")));
    EXPECT_FALSE(fs::exists(host("/Applications/.quillmorne.app.incoming")));
    EXPECT_EQ(status()["phase"], "installing");
    const auto attempt = updates::read_attempt(store_->get(updates::kAttemptKey));
    // The record is written as pending with no failures, because the running process cannot know
    // whether the new version will start. The next start settles it.
    EXPECT_EQ(attempt, (updates::Attempt{"0.9.0", "0.9.1", 0, std::nullopt, true}));
    // An install the person asked for leaves "about" for the next start; one by the scheduler
    // leaves "hidden".
    EXPECT_EQ(store_->get(updates::kRelaunchKey), "about");
    // The next start runs the new bundle and settles the attempt as updated.
    const auto settled = updates::evaluate_attempt(attempt, *installed_version(), now());
    EXPECT_EQ(settled.outcome, updates::AttemptOutcome::UpdatedFrom);
    EXPECT_EQ(settled.store_back, std::nullopt);
}

TEST_F(Updates, AFailedSwapLeavesTheInstalledVersionWholeAndBacksOff) {
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    // The second rename (new bundle into place) fails, three times running.
    sim_.services.files->fail(platform::sim::SimFileSystem::Op::Rename,
                              "/Applications/.quillmorne.app.incoming/quillmorne.app", EACCES);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const auto t = now();
        // A direct call is not held up by the back-off: the second and third calls come at the
        // same simulated time and still try. The delay and the pause are for the scheduler to
        // respect, and this loop just checks that they are recorded.
        EXPECT_EQ(s->install_update(app_, false), "install_failed");
        EXPECT_EQ(app_.restarts(), 0);
        EXPECT_EQ(installed_version(), std::nullopt);
        EXPECT_TRUE(fs::exists(host(kBundle / "Contents/MacOS/quillmorne")));
        EXPECT_FALSE(fs::exists(host("/Applications/.quillmorne.app.incoming")));
        const auto attempt = updates::read_attempt(store_->get(updates::kAttemptKey));
        ASSERT_TRUE(attempt);
        EXPECT_EQ(attempt->failures, n);
        EXPECT_FALSE(attempt->pending);
        EXPECT_EQ(attempt->exhausted_at_ms.has_value(), n >= 3);
        EXPECT_TRUE(store_->get(updates::kRelaunchKey).is_null());
        EXPECT_EQ(status()["phase"], "ready");
        EXPECT_EQ(status()["error"], "install_failed");
        EXPECT_EQ(status()["paused"], n >= 3);
        // The clock stands still during an install, so the next time is exact: 40, 80 and then 160
        // minutes after t.
        EXPECT_EQ(s->install_not_before_ms(), t + updates::install_backoff(n).count());
    }
}

TEST_F(Updates, UnsafeArchivesAreNeverPutInPlace) {
    using T = ArchiveEntry::Type;
    const std::vector<std::pair<const char*, std::vector<ArchiveEntry>>> cases = {
        {"dot dot", {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/../../escape", "x"}}},
        {"absolute", {{"/escape", "x"}}},
        {"link outside",
         {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/l", "", T::Symlink, "/etc"}}},
        {"device",
         {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/d", "", T::CharDevice}}},
    };
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        standin::OfferedRelease r;
        r.version = "0.9.1";
        r.archive = standin::make_tar_gz(entries);
        // Each archive carries a valid signature, so it passes verification and is refused while
        // it is unpacked. That is why the error is install_failed and not download_failed.
        r.signature = standin::sign_file(key_, r.archive, standin::release_comment("0.9.1"));
        offer(r);
        auto s = make();
        EXPECT_EQ(s->install_update(app_, true), "install_failed");
        EXPECT_EQ(app_.restarts(), 0);
        EXPECT_TRUE(fs::exists(host(kBundle / "Contents/MacOS/quillmorne")));
        EXPECT_FALSE(fs::exists(host("/escape")));
        EXPECT_FALSE(fs::exists(host("/Applications/.quillmorne.app.incoming")));
        s->shutdown();
        service_.reset();
    }
}

TEST_F(Updates, DictationOrAMeetingRefusesAnInstallWithoutATrace) {
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    // A refusal must send no event, write no record and leave the phase alone, so the number of
    // events is taken before the attempts and compared after them.
    const auto before = app_.events().size();
    // One millisecond under the 10 minutes for which a shown overlay counts as dictating. The
    // clock does not move before the call, so the age is exact.
    dictate(599'999);
    EXPECT_EQ(s->install_update(app_, true), "recording");
    dictate(600'000);  // shown but stale: not dictating any more
    meeting_ = true;
    EXPECT_EQ(s->install_update(app_, true), "recording");
    EXPECT_EQ(app_.events().size(), before);
    EXPECT_TRUE(store_->get(updates::kAttemptKey).is_null());
    EXPECT_TRUE(store_->get(updates::kRelaunchKey).is_null());
    EXPECT_EQ(status()["phase"], "ready");
    EXPECT_EQ(app_.restarts(), 0);
}

TEST_F(Updates, ANoLongerOfferedReleaseIsNothingToInstall) {
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    area_->withdraw(channel_);
    // The install asks the feed again before it starts. The release was withdrawn after it was
    // staged, so the staged copy is dropped and not installed.
    EXPECT_EQ(s->install_update(app_, true), "nothing_staged");
    EXPECT_EQ(status()["phase"], "idle");
    EXPECT_TRUE(store_->get(updates::kAttemptKey).is_null());
}

// A server that stops sending in the middle of the archive: the download
// ends after the stall window, long before its total time-out.
TEST_F(Updates, AStalledDownloadFailsAfterTheStallWindow) {
    offer("0.9.1");
    const auto archive = standin::UpdatesArea::archive_path(channel_, "0.9.1");
    server_->script(archive, standin::Fault::delivered(standin::Fault::Delivery::StalledMidBody));
    config_edit = [](updates::UpdaterConfig& c) {
        c.download_timeout = 20s;
        c.stall_timeout = 1500ms;  // the feed, slow under a loaded machine, stays within it
    };
    auto s = make();
    const auto t0 = now();
    // Network limits run in real time, so the duration is measured on the steady clock, while t0
    // and the next check are on the simulated one.
    const auto started = std::chrono::steady_clock::now();
    s->check_for_update(app_, true);
    const auto took = std::chrono::steady_clock::now() - started;
    server_->release(archive);
    // Lies between the stall window of 1.5 s and the total limit of 20 s, so an end by the total
    // limit would fail the test.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(status()["error"], "download_failed");
    EXPECT_EQ(status()["phase"], "idle");
    EXPECT_EQ(s->next_check_ms(), t0 + 900'000);
}

// Quit, end of input and SIGTERM all shut the service down: a download that
// waits for a silent server ends at once, and asked-for checks that queued
// behind it neither wait nor ask the feed again.
TEST_F(Updates, AnExitCancelsTheDownloadAndTheQueuedChecks) {
    offer("0.9.1");
    const auto feed = standin::UpdatesArea::feed_path(channel_);
    const auto archive = standin::UpdatesArea::archive_path(channel_, "0.9.1");
    server_->script(archive, standin::Fault::held());
    config_edit = [](updates::UpdaterConfig& c) {
        c.download_timeout = 20s;
        c.stall_timeout = 20s;
    };
    auto s = make();
    std::vector<std::future<void>> checks;
    checks.push_back(std::async(std::launch::async, [&] { s->check_now(app_); }));
    // Once the archive is requested, the first check has read the feed and is waiting for the
    // silent server. The shutdown therefore meets a download under way, and the one feed request
    // expected below has already been made.
    ASSERT_TRUE(server_->wait_for_requests(archive, 1));
    for (int i = 0; i < 9; ++i)
        checks.push_back(std::async(std::launch::async, [&] { s->check_now(app_); }));
    const auto started = std::chrono::steady_clock::now();
    s->shutdown();
    for (auto& check : checks) check.get();
    const auto took = std::chrono::steady_clock::now() - started;
    server_->release(archive);
    // Both download limits are 20 s, so an end within 5 s can only come from the cancellation.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(server_->requests_to(feed).size(), 1u);
    EXPECT_EQ(server_->requests_to(archive).size(), 1u);
    EXPECT_EQ(status()["error"], "download_failed");
    EXPECT_EQ(status()["phase"], "idle");
    // Nothing starts any more: no check, no install, no restart.
    s->check_for_update(app_, true);
    EXPECT_EQ(server_->requests_to(feed).size(), 1u);
    EXPECT_EQ(s->install_update(app_, true), "nothing_staged");
    EXPECT_EQ(app_.restarts(), 0);
}

// An install asked for while the app quits does not start (nor restart the
// app): nothing is recorded, so the next start finds the release as it was.
TEST_F(Updates, NoInstallStartsWhileTheAppQuits) {
    offer("0.9.1");
    auto s = make();
    s->check_for_update(app_, false);
    ASSERT_EQ(s->staged_version(), "0.9.1");
    s->shutdown();
    // The release is still staged, so the answer is install_failed and not nothing_staged. The
    // shutdown is what stops the install, before an attempt or a relaunch mark is stored.
    EXPECT_EQ(s->install_update(app_, true), "install_failed");
    EXPECT_EQ(app_.restarts(), 0);
    EXPECT_EQ(installed_version(), std::nullopt);
    EXPECT_TRUE(store_->get(updates::kAttemptKey).is_null());
    EXPECT_TRUE(store_->get(updates::kRelaunchKey).is_null());
    EXPECT_EQ(status()["phase"], "ready");
}

// A check asked for after another asked-for one ended runs on its own.
TEST_F(Updates, EachCheckAskedForAfterTheLastOneEndedAsksTheFeed) {
    offer("0.9.1");
    auto s = make();
    s->check_now(app_);
    s->check_now(app_);
    EXPECT_EQ(server_->requests_to(standin::UpdatesArea::feed_path(channel_)).size(), 2u);
    EXPECT_EQ(s->staged_version(), "0.9.1");
}

TEST_F(Updates, PostponeAndDismiss) {
    ASSERT_TRUE(store_->set(updates::kUpdatedFromKey, Json("0.8.0")));
    auto s = make();
    s->dismiss_notice(app_);
    EXPECT_TRUE(store_->get(updates::kUpdatedFromKey).is_null());
    EXPECT_EQ(statuses().back()["updatedFrom"], nullptr);
    s->postpone(app_);
    EXPECT_EQ(statuses().back()["ask"], false);
    EXPECT_EQ(statuses().back()["phase"], "idle");
}

// ---- the scheduler, on the simulated clock ----

class Scheduler : public Updates {
  protected:
    // A staged release whose first attempt is due, with the scheduler running.
    std::shared_ptr<UpdateService> staged(const std::string& extra = "{}") {
        auto r = standin::signed_release(key_, "0.9.1");
        r.extra_json = extra;
        offer(r);
        auto s = make();
        s->check_for_update(app_, false);
        EXPECT_EQ(s->staged_version(), "0.9.1");
        start(*s);
        // Past the first-attempt delay (at most an hour), one tick a minute,
        // held back meanwhile by a dictation that just ended.
        while (now() < s->install_not_before_ms()) {
            // Renewed before each tick, since up to an hour of ticks would outlast the 20 minutes.
            // It matters most on the tick that first passes the delay, which would otherwise
            // already count as time worked in the app. Tests that use staged() thus begin with a
            // deferral of zero.
            dictate(0, false);
            tick();
        }
        return s;
    }
    // The timer thread sleeps on the clock before the test moves it.
    void start(UpdateService& s) {
        // Work done on the pool hands the next step back to the timer, which
        // then counts as woken until it sleeps again.
        sim_.clock->follow_stop_wakeups();
        s.start_scheduler(app_);
        ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    }
    // Returns when the work woken by the move has settled, including checks handed to the pool, so
    // a test can read the results right after it.
    void tick(std::chrono::milliseconds by = 60s) {
        ASSERT_TRUE(sim_.clock->advance_and_settle(by));
    }
};

TEST_F(Scheduler, WaitsWithItsReasonsThenInstallsWhenThePersonIsAway) {
    auto s = staged();
    dictate(1000);
    tick();
    EXPECT_EQ(s->waiting_reason(), "dictation running");
    dictate(1000, false);
    // The dictation is over but recent, so two reasons now apply. The meeting is reported first,
    // and the recent dictation shows once the meeting ends.
    meeting_ = true;
    tick();
    EXPECT_EQ(s->waiting_reason(), "meeting running");
    meeting_ = false;
    tick();
    EXPECT_EQ(s->waiting_reason(), "dictated less than 20 minutes ago");
    dictate(1'200'000, false);
    tick();
    EXPECT_EQ(s->waiting_reason(), "user is working in the app");
    // Each tick that is held back because the person works in the app adds the time since the tick
    // before: 60 s, then 120 s.
    EXPECT_EQ(s->in_app_deferral(), 60s);
    tick();
    EXPECT_EQ(s->in_app_deferral(), 120s);
    EXPECT_EQ(app_.restarts(), 0);
    app_.main->focused = false;  // away
    tick();
    EXPECT_EQ(app_.restarts(), 1);
    EXPECT_EQ(s->waiting_reason(), std::nullopt);
    EXPECT_EQ(installed_version(), "0.9.1");
    EXPECT_EQ(store_->get(updates::kRelaunchKey), "hidden");
}

TEST_F(Scheduler, AnIdlePersonGetsTheInstall) {
    auto s = staged();
    dictate(1'200'000, false);
    // The window stays visible and focused, so the idle time alone decides. Just under 5 minutes
    // the person counts as working; at 300 s they count as away.
    idle_ = 299.9;
    tick();
    EXPECT_EQ(app_.restarts(), 0);
    idle_ = 300;
    tick();
    EXPECT_EQ(app_.restarts(), 1);
}

TEST_F(Scheduler, WorkingInTheAppAsksAfterThreeHoursOnce) {
    auto s = staged();
    dictate(1'200'000, false);
    // 180 ticks of 60 s make exactly three hours, and the question is due only beyond that, so the
    // next tick raises it.
    for (int i = 0; i < 180; ++i) tick();  // 10,800 s deferred
    EXPECT_FALSE(s->status().ask);
    tick();
    EXPECT_TRUE(s->status().ask);
    std::size_t asks = 0;
    for (const auto& e : statuses()) asks += e["ask"] == true;
    tick();
    std::size_t again = 0;
    for (const auto& e : statuses()) again += e["ask"] == true;
    EXPECT_EQ(asks, 1u);
    EXPECT_EQ(again, 1u);  // asked once
    EXPECT_EQ(app_.restarts(), 0);
    // Postponing takes the question back and sets the deferral to zero, so the three hours are
    // counted from the start again.
    s->postpone(app_);
    EXPECT_FALSE(s->status().ask);
    EXPECT_EQ(s->in_app_deferral(), 0s);
}

TEST_F(Scheduler, ARequiredReleaseSkipsTheDelaysButNotDictation) {
    auto r = standin::signed_release(key_, "0.9.1");
    r.extra_json = R"({"minimumVersion":"1.0.0"})";
    offer(r);
    // Does not use staged(), which would wait out the first-attempt delay and so hide that a
    // required release skips it.
    auto s = make();
    s->check_for_update(app_, false);
    start(*s);
    dictate(1000);
    tick();
    EXPECT_EQ(s->waiting_reason(), "dictation running");
    dictate(1000, false);  // recent, but required: asked at once while working
    tick();
    EXPECT_TRUE(s->status().ask);
    EXPECT_EQ(app_.restarts(), 0);
    app_.main->visible = false;
    tick();
    EXPECT_EQ(app_.restarts(), 1);
}

TEST_F(Scheduler, PausedAfterThreeFailedInstalls) {
    offer("0.9.1");
    auto s = make("0.9.0",
                  updates::Attempt{"0.9.0", "0.9.1", 3, static_cast<std::uint64_t>(now()), false});
    s->check_for_update(app_, false);
    start(*s);
    // With the window hidden the person counts as away, so the pause after three failures is what
    // holds the install back.
    app_.main->visible = false;
    tick();
    EXPECT_EQ(s->waiting_reason(), "paused after failed installs");
    EXPECT_EQ(app_.restarts(), 0);
}

TEST_F(Scheduler, TheFirstAttemptWaitsForItsDelay) {
    offer("0.9.1");
    auto s = make("0.9.0", updates::Attempt{"0.9.0", "0.9.0-rc.1", 2, std::nullopt, false});
    s->check_for_update(app_, false);
    // The recorded failures were for another target version, yet they still set the delay: 80
    // minutes for two failures, in place of the random time within the first hour.
    EXPECT_EQ(s->install_not_before_ms(), now() + 4'800'000);  // two failures recorded
    start(*s);
    app_.main->visible = false;
    tick();
    EXPECT_EQ(s->waiting_reason(), "first attempt not due yet");
    EXPECT_EQ(app_.restarts(), 0);
}

TEST_F(Scheduler, RunsTheDueCheckAndNoticesAWakeFromSleep) {
    offer("0.9.1");
    auto s = make();
    start(*s);
    tick();  // 60 s: the first check is due at 90 s
    EXPECT_EQ(server_->requests_to(standin::UpdatesArea::feed_path(channel_)).size(), 0u);
    EXPECT_EQ(spawned_, 0);
    tick();
    EXPECT_EQ(server_->requests_to(standin::UpdatesArea::feed_path(channel_)).size(), 1u);
    EXPECT_EQ(s->staged_version(), "0.9.1");
    // The check ran on the pool, not on the scheduler's timer.
    EXPECT_EQ(spawned_, 1);
    // A gap of exactly 240 s is no wake; more is.
    const auto t = now();
    tick(240s);
    EXPECT_GE(s->next_check_ms(), t + 7'200'000);
    // One millisecond over four minutes between ticks is taken as a sleep of the Mac. The next
    // check, until then hours away, moves to 30 s after the wake.
    tick(240'001ms);
    EXPECT_EQ(s->next_check_ms(), now() + 30'000);
}

TEST_F(Scheduler, AWakeRunsTheNextTickAtOnce) {
    auto s = staged();
    dictate(1'200'000, false);
    const auto done = s->ticks_done();
    tick(5s);  // no tick yet
    EXPECT_EQ(s->ticks_done(), done);
    s->wake();
    // The clock is not moved here, so the tick that follows comes from wake() and not from the
    // minute running out.
    ASSERT_TRUE(sim_.clock->settle());
    EXPECT_EQ(s->ticks_done(), done + 1);
    EXPECT_EQ(s->waiting_reason(), "user is working in the app");
    // That tick came 5 s after the previous one: 5 s deferred.
    EXPECT_EQ(s->in_app_deferral(), 5s);
}

// The tick is a task of the app's delayed tasks, not a thread of its own:
// the shutdown ends only the scheduler's tasks, and the others' go on.
TEST_F(Scheduler, TicksOnTheAppsDelayedTasksAndItsShutdownLeavesThemRunning) {
    auto s = make();
    start(*s);
    EXPECT_EQ(tasks_->pending(), 1u);  // the armed tick
    tick();
    EXPECT_EQ(s->ticks_done(), 1u);
    s->shutdown();
    EXPECT_EQ(tasks_->pending(), 0u);
    std::atomic<bool> other{false};
    // Uses the same delayed tasks after the service has shut down. An id other than 0 shows that
    // the task was accepted.
    ASSERT_NE(tasks_->schedule(1s, [&] { other = true; }), 0u);
    // The runner may still be taking the new task in when the clock moves,
    // unseen by settle(): the clock moves on until the task ran.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!other.load() && std::chrono::steady_clock::now() < give_up) tick();
    EXPECT_TRUE(other.load());
    EXPECT_EQ(s->ticks_done(), 1u);
}

TEST_F(Scheduler, DisabledNeverRuns) {
    updates::UpdateDeps deps;
    // Only the clock is filled in. A disabled service must return before it reaches for the
    // storage, the updater or the pool, none of which exist here.
    deps.clock = sim_.clock;
    updates::UpdateService off({"0.9.0", std::nullopt, std::nullopt, std::nullopt, 0, false}, deps);
    off.start_scheduler(app_);
    off.check_for_update(app_, true);
    tick();
    EXPECT_EQ(off.ticks_done(), 0u);
    EXPECT_EQ(off.phase(), updates::UpdatePhase::Disabled);
    EXPECT_TRUE(app_.events().empty());
}

}  // namespace
