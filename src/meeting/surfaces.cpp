/*
 * Keeps the rectangles that hit tests read and puts glass behind them, at once or along eased
 * paths. A motion holds a token from the shared cancellation: its thread works out a frame about
 * every 4 ms and posts it to the main thread, which draws it only while the token is current. A
 * new layout or motion makes the older token stale, so the older one stops drawing. The list takes
 * a motion's end rectangles at its start, so hit tests run ahead of the picture.
 */
#include "meeting/surfaces.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

namespace quillmorne::meeting {

MeetingSurfaces::MeetingSurfaces(std::shared_ptr<MeetingCore> core,
                                 std::shared_ptr<MeetingPanel> panel,
                                 std::shared_ptr<platform::Clock> clock)
    : core_(std::move(core)), panel_(std::move(panel)), clock_(std::move(clock)) {}

MeetingSurfaces::~MeetingSurfaces() {
    glass_.cancel();
    // Endings still under way may refer to these surfaces.
    core_->join_endings(true);
    // Taken out under the lock but ended outside it: request_stop reaches the loop's sleep, and
    // the thread ends with this local, while the members it uses still exist.
    runtime::OwnedThread left;
    {
        util::MutexLock lock(thread_mutex_);
        left = std::move(glass_thread_);
    }
    left.request_stop();
}

void MeetingSurfaces::set(std::vector<Surface> list) {
    util::MutexLock lock(mutex_);
    list_ = std::move(list);
}

void MeetingSurfaces::clear() {
    util::MutexLock lock(mutex_);
    list_.clear();
}

std::vector<Surface> MeetingSurfaces::list() const {
    util::MutexLock lock(mutex_);
    return list_;
}

bool MeetingSurfaces::hit(double x, double y) const {
    util::MutexLock lock(mutex_);
    // Left and top edges count, right and bottom ones do not: x = 10 with width 20 covers 10 up to
    // but not including 30.
    for (const auto& s : list_)
        if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return true;
    return false;
}

runtime::OwnedThread MeetingSurfaces::exchange_glass_thread(runtime::OwnedThread thread) {
    util::MutexLock lock(thread_mutex_);
    return std::exchange(glass_thread_, std::move(thread));
}

util::Status meeting_layout(shell::App& app, MeetingSurfaces& owner,
                            const std::string& caller_label, std::vector<Surface> surfaces,
                            std::optional<Tint> tint) {
    if (caller_label != kMeetingLabel || surfaces.size() > kMaxSurfaces)
        return util::make_error(meeting_error("layout"));
    owner.glass().cancel();  // a running motion stops
    owner.set(surfaces);
    (void)post_main(app, [&owner, label = caller_label, tint, surfaces = std::move(surfaces)] {
        if (tint)
            install_glass_background(owner.panel(), label, *tint, surfaces);
        else
            install_glass_background(owner.panel(), label, Tint{}, {});
    });
    return {};
}

void meeting_pointer_held(MeetingSurfaces& surfaces, bool held) { surfaces.set_pointer_held(held); }

util::Json meeting_glass_info() {
    util::Json j = util::Json::object();
    j["native"] = true;
    j["rounded"] = true;
    return j;
}

double ease(const std::array<double, 4>& c, double p) {
    auto bezier = [](double u, double a, double b) {
        const double v = 1 - u;
        return 3 * v * v * u * a + 3 * v * u * u * b + u * u * u;
    };
    double lo = 0, hi = 1;
    // Bisection needs x to rise with u, which travel_in_range ensures by keeping x1 and x2 within
    // 0..1. Forty halvings leave a gap of 2^-40. For the curve 0, 0, 1, 1 x and y are the same
    // polynomial, so the result is p itself.
    for (int i = 0; i < 40; ++i) {
        const double u = (lo + hi) / 2;
        if (p > bezier(u, c[0], c[2]))
            lo = u;
        else
            hi = u;
    }
    return bezier((lo + hi) / 2, c[1], c[3]);
}

Surface travel_frame(const GlassTravel& t, double elapsed_ms) {
    double e;
    if (t.duration_ms <= 0) {
        e = 1;
    } else {
        const double p = elapsed_ms / t.duration_ms;
        // Before the start the frame stays at from, after the end at to. In between, y1 or y2
        // outside 0..1 may carry e past either end. With e = 0.25, x from 100 to 200 gives 125.
        e = p <= 0 ? 0 : p >= 1 ? 1 : ease(t.curve, p);
    }
    return Surface{t.from.x + (t.to.x - t.from.x) * e, t.from.y + (t.to.y - t.from.y) * e,
                   t.from.width + (t.to.width - t.from.width) * e,
                   t.from.height + (t.to.height - t.from.height) * e};
}

bool travel_in_range(const GlassTravel& t) {
    // NaN fails every ordered comparison, so the range tests alone would let it through.
    if (!std::isfinite(t.duration_ms) || t.duration_ms < 0 || t.duration_ms > 2000) return false;
    for (double v : t.curve)
        if (!std::isfinite(v)) return false;
    return t.curve[0] >= 0 && t.curve[0] <= 1 && t.curve[2] >= 0 && t.curve[2] <= 1;
}

namespace {

// The hand-over between a motion thread and the main thread.
struct GlassFrames {
    util::Mutex mutex;
    std::optional<std::vector<Surface>> frames QM_GUARDED_BY(mutex);
    std::atomic<bool> pending{false};
};

double wall_ms(platform::Clock& clock) {
    const auto ms = clock.unix_ms();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

void apply_glass_frames(MeetingSurfaces& surfaces, const std::string& label, const Tint& tint,
                        GlassFrames& frames, std::uint64_t token) {
    // Cleared before the frames are taken, so a frame stored after the take posts its own job.
    // Cleared later, the final frame could find pending still set and never be drawn. An extra job
    // just finds nothing.
    frames.pending.store(false);
    std::optional<std::vector<Surface>> list;
    {
        util::MutexLock lock(frames.mutex);
        list = std::exchange(frames.frames, std::nullopt);
    }
    if (list && surfaces.glass().current(token))
        install_glass_background(surfaces.panel(), label, tint, *list);
}

void run_glass_motion(shell::App& app, MeetingSurfaces& surfaces, std::string label, Tint tint,
                      std::vector<GlassTravel> travels, double start_at, std::uint64_t token,
                      const std::stop_token& stop) {
    auto& glass = surfaces.glass();
    auto* clock = &surfaces.clock();
    // Shared with the posted jobs, which may run after this thread has returned.
    auto frames = std::make_shared<GlassFrames>();
    while (glass.current(token) && !stop.stop_requested()) {
        const double elapsed = wall_ms(*clock) - start_at;
        std::vector<Surface> list;
        bool running = false;
        for (const auto& t : travels) {
            list.push_back(travel_frame(t, elapsed));
            if (elapsed < t.duration_ms) running = true;
        }
        {
            // A newer frame replaces one not yet drawn, so a slow main thread skips frames instead
            // of queueing them.
            util::MutexLock lock(frames->mutex);
            frames->frames = std::move(list);
        }
        if (!frames->pending.exchange(true)) {
            // The surfaces outlive the job: they are the window owner's.
            (void)app.main_queue().post([&surfaces, label, tint, frames, token] {
                apply_glass_frames(surfaces, label, tint, *frames, token);
            });
        }
        // Tested after the hand-over, so the last frame, with every travel at its end, is still
        // passed on.
        if (!running) return;
        if (!clock->sleep_for(std::chrono::milliseconds(4), stop)) return;
    }
}

}  // namespace

util::Result<util::Json> meeting_glass_motion(shell::App& app, MeetingSurfaces& surfaces,
                                              const std::string& caller_label,
                                              std::vector<GlassTravel> travels,
                                              std::optional<Tint> tint) {
    if (caller_label != kMeetingLabel || travels.size() > kMaxTravels)
        return util::make_error(meeting_error("layout"));
    for (const auto& t : travels)
        if (!travel_in_range(t)) return util::make_error(meeting_error("layout"));
    // Reached only once all checks have passed: a refused call leaves the running motion and the
    // list alone.
    const std::uint64_t token = surfaces.glass().renew();
    {
        std::vector<Surface> ends;
        for (const auto& t : travels) ends.push_back(t.to);
        surfaces.set(std::move(ends));
    }
    // Lies 24 ms ahead, so the first frames have a negative elapsed time and hold the start; a
    // travel of duration 0 stands at its end at once.
    const double start_at = wall_ms(surfaces.clock()) + 24;
    if (tint) {
        try {
            // The thread outlives this call, so it gets copies of label, tint and travels; app and
            // surfaces are references and must outlive it.
            auto thread = surfaces.core().start_thread(
                "meeting-glass-motion", [&app, &surfaces, label = caller_label, tint = *tint,
                                         travels, start_at, token](std::stop_token stop) {
                    run_glass_motion(app, surfaces, label, tint, travels, start_at, token, stop);
                });
            // The motion it replaces stopped when its token went stale.
            surfaces.exchange_glass_thread(std::move(thread)).stop();
        } catch (const std::system_error&) {
            return util::make_error(meeting_error("layout"));
        }
    }
    util::Json answer = util::Json::object();
    answer["startAt"] = start_at;
    return answer;
}

}  // namespace quillmorne::meeting
