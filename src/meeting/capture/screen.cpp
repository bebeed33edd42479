/*
 * Takes a scaled JPEG still of one display, derives a small grey signature from it, and repeats
 * that on a worker thread in cycles of about five seconds. A still passes from the platform
 * screenshot through area averaging to the encoder, and the signature decides whether it differs
 * enough from the last kept one to be recorded and announced. Kept stills are decoded again,
 * shrunk and re-encoded for the recording, while the sink gets the full still as Base64 JSON. The
 * loop's state is local to its thread; other threads reach it only through the stop and pause
 * flags and the stop token.
 */
#include "meeting/capture/screen.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "logging/log.h"
#include "util/base64.h"
#include "util/jpeg.h"

namespace quillmorne::meeting::capture {

namespace {
// Applied separately to the content query and the screenshot, so one still may wait up to 8 s in
// total, longer than a 5 s cycle.
constexpr auto kStillWait = std::chrono::seconds(4);
constexpr const char* kScreenTarget = "quillmorne::meeting::screen";

// Rounds a scaled side into 1 to 1,000,000. The negated comparison also sends NaN to 1, and the
// cap keeps the cast to 32 bits defined.
std::uint32_t side(double v) {
    const double r = std::round(v);
    if (!(r >= 2)) return 1;
    return static_cast<std::uint32_t>(std::min(r, 1e6));
}

// Owns one TurboJPEG handle, so the early returns below release it. It holds only a reference to
// the function table, which must outlive it.
struct TjHandle {
    const util::TurboJpegApi& tj;
    tjhandle h;
    TjHandle(const util::TurboJpegApi& api, tjhandle handle) : tj(api), h(handle) {}
    ~TjHandle() {
        // The init call may have failed and left a null handle; there is nothing to destroy then.
        if (h) tj.destroy(h);
    }
    // A copy would destroy the same handle twice.
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};
}  // namespace

// One factor scales both sides, so the aspect ratio holds up to rounding: 3024 × 1964 is bound by
// its height, 720 / 1964 ≈ 0.3666, and becomes 1109 × 720. Zero, negative or NaN sides give {0,
// 0}.
std::pair<std::uint32_t, std::uint32_t> still_size(double w, double h) {
    if (!(w > 0) || !(h > 0)) return {0, 0};
    const double scale = std::min({1280.0 / w, 720.0 / h, 1.0});
    return {side(w * scale), side(h * scale)};
}

// Each target pixel averages the block of source pixels it covers, with integer edges and alpha
// ignored. An empty or too short source yields a black image of the full target size, so callers
// can index the result without checking for failure.
std::vector<std::uint8_t> convert_bitmap_pixels(const std::vector<std::uint8_t>& src,
                                                std::uint32_t sw, std::uint32_t sh,
                                                std::uint32_t tw, std::uint32_t th) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 3, 0);
    if (sw == 0 || sh == 0 || src.size() < static_cast<std::size_t>(sw) * sh * 4) return out;
    for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint64_t y0 = static_cast<std::uint64_t>(sh) * y / th;
        // Neighbouring blocks share their edge, so a reduction leaves no gap: 5 source rows onto 2
        // give rows 0–1 and 2–4. When enlarging, both edges can fall on the same row; the y0 + 1
        // keeps at least one row in the block and the divisor below above zero.
        const std::uint64_t y1 = std::min<std::uint64_t>(
            std::max<std::uint64_t>(static_cast<std::uint64_t>(sh) * (y + 1) / th, y0 + 1), sh);
        for (std::uint32_t x = 0; x < tw; ++x) {
            const std::uint64_t x0 = static_cast<std::uint64_t>(sw) * x / tw;
            const std::uint64_t x1 = std::min<std::uint64_t>(
                std::max<std::uint64_t>(static_cast<std::uint64_t>(sw) * (x + 1) / tw, x0 + 1), sw);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint64_t yy = y0; yy < y1; ++yy)
                for (std::uint64_t xx = x0; xx < x1; ++xx) {
                    const auto* p = &src[(yy * sw + xx) * 4];
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            const std::uint64_t count = (x1 - x0) * (y1 - y0);
            auto* o = &out[(static_cast<std::size_t>(y) * tw + x) * 3];
            for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / count);
        }
    }
    return out;
}

// The caller must supply width × height × 3 tightly packed bytes; only zero sides are checked
// here. A library that did not load, a handle that was not created and a failed compression all
// come back as error text.
util::Result<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb,
                                                    std::uint32_t width, std::uint32_t height,
                                                    int quality) {
    const auto& loaded = util::turbojpeg();
    if (!loaded) return util::make_error(loaded.error());
    const auto& api = *loaded;
    TjHandle tj(api, api.init_compress());
    if (!tj.h) return util::make_error(api.error_text());
    if (width == 0 || height == 0) return util::make_error("empty image");
    // Starting from null lets TurboJPEG allocate the output itself. That memory belongs to the
    // library, so it is copied into a vector and given back through api.free on both the success
    // and the failure path.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (api.compress(tj.h, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                     TJPF_RGB, &buffer, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
        // The text is copied into a string while the handle still exists; tj is destroyed on
        // return.
        std::string e = api.handle_error_text(tj.h);
        if (buffer) api.free(buffer);
        return util::make_error(e);
    }
    std::vector<std::uint8_t> out(buffer, buffer + size);
    api.free(buffer);
    return out;
}

std::optional<RgbImage> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    const auto& loaded = util::turbojpeg();
    if (!loaded) return std::nullopt;
    const auto& api = *loaded;
    TjHandle tj(api, api.init_decompress());
    if (!tj.h || jpeg.empty()) return std::nullopt;
    int w = 0, h = 0, sub = 0, colour = 0;
    // The header is read first so that the size can be refused before memory is reserved. The
    // product is taken in 64 bits, and 100 million pixels at 3 bytes each bound the buffer to 300
    // MB.
    if (api.decompress_header(tj.h, jpeg.data(), jpeg.size(), &w, &h, &sub, &colour) != 0 ||
        w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * h > 100'000'000ULL)
        return std::nullopt;
    RgbImage img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    if (api.decompress(tj.h, jpeg.data(), jpeg.size(), img.rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
        return std::nullopt;
    return img;
}

// Works in two passes, columns into a float buffer and then rows, so rounding to bytes happens
// once, at the end.
RgbImage resize_linear(const RgbImage& in, std::uint32_t w, std::uint32_t h) {
    // Separable triangle filter whose support widens with the reduction.
    auto weights = [](std::uint32_t src, std::uint32_t dst) {
        // For each output position, the source indices and weights that make it up. Reducing 4 to
        // 2 gives scale and radius 2; output 0 is centred at 0.5 and weighs positions -1 to 2 with
        // 0.25, 0.75, 0.75 and 0.25.
        std::vector<std::vector<std::pair<std::uint32_t, float>>> table(dst);
        const double scale = static_cast<double>(src) / dst;
        const double radius = std::max(1.0, scale);
        for (std::uint32_t o = 0; o < dst; ++o) {
            const double centre = (o + 0.5) * scale - 0.5;
            const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
            const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
            double total = 0;
            for (std::int64_t i = lo; i <= hi; ++i) {
                const double wgt = 1.0 - std::fabs(static_cast<double>(i) - centre) / radius;
                if (wgt <= 0) continue;
                // Positions past the border count for the edge pixel, so an index may appear twice
                // in a list. In the 4 to 2 case, position -1 adds its weight to pixel 0.
                const auto idx =
                    static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, src - 1));
                table[o].emplace_back(idx, static_cast<float>(wgt));
                total += wgt;
            }
            // Weights are divided by their sum so that they add up to 1 and flat areas keep their
            // brightness.
            for (auto& e : table[o]) e.second = static_cast<float>(e.second / total);
        }
        return table;
    };
    const auto wx = weights(in.width, w);
    const auto wy = weights(in.height, h);
    std::vector<float> rows(static_cast<std::size_t>(in.height) * w * 3, 0.0f);
    for (std::uint32_t y = 0; y < in.height; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (const auto& [i, wgt] : wx[x])
                for (int c = 0; c < 3; ++c)
                    rows[(static_cast<std::size_t>(y) * w + x) * 3 + c] +=
                        wgt * in.rgb[(static_cast<std::size_t>(y) * in.width + i) * 3 + c];
    RgbImage out;
    out.width = w;
    out.height = h;
    out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float v = 0;
                for (const auto& [j, wgt] : wy[y])
                    v += wgt * rows[(static_cast<std::size_t>(j) * w + x) * 3 + c];
                out.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    return out;
}

std::optional<std::vector<std::uint8_t>> recording_copy(const std::vector<std::uint8_t>& jpeg) {
    auto image = decode_jpeg(jpeg);
    if (!image) return std::nullopt;
    const std::uint32_t width = std::max<std::uint32_t>(image->width, 1);
    // The height follows the aspect ratio, truncated: 1280 × 720 gives 720 × 480 / 1280 = 270. The
    // minimum of 1 keeps very wide images encodable. Sources narrower than 480 are enlarged.
    const std::uint32_t height = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(image->height) * 480 / width), 1);
    auto small = resize_linear(*image, 480, height);
    auto encoded = encode_jpeg(small.rgb, small.width, small.height, 65);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

// Checks run from permission through class presence to the actual request, and the first failure
// decides the message. A nil answer from either platform call is reported as missing permission.
util::Result<ScreenStill> capture_screen_jpeg(platform::ScreenCapture& screen,
                                              const DisplayTarget& target, std::int32_t own_pid) {
    const std::string not_allowed = "screen recording is not allowed";
    if (!screen.preflight_access()) return util::make_error(not_allowed);
    if (!screen.class_present("SCShareableContent"))
        return util::make_error("screen capture needs macOS 12.3");
    platform::ShareableContent content;
    switch (screen.shareable_content(kStillWait, content)) {
        case platform::ScreenAnswer::TimedOut:
            return util::make_error("shareable content timed out");
        case platform::ScreenAnswer::Nil:
            return util::make_error(not_allowed);
        case platform::ScreenAnswer::Delivered:
            break;
    }
    // The display under the target's midpoint is chosen, or the main display when no display holds
    // that point. If that id is not among the shareable ones, the first shareable display stands
    // in.
    const std::uint32_t display_id =
        screen.display_with_point(target.x + target.width * 0.5, target.y + target.height * 0.5)
            .value_or(screen.main_display());
    if (content.displays.empty()) return util::make_error("no display");
    // Points into content.displays, so content must stay unchanged until the request is built.
    const platform::ShareableDisplay* display = &content.displays.front();
    for (const auto& d : content.displays)
        if (d.display_id == display_id) {
            display = &d;
            break;
        }
    // Stays empty when this process is not among the listed applications.
    std::vector<std::int32_t> own;
    for (auto pid : content.application_pids)
        if (pid == own_pid) own.push_back(pid);
    if (!screen.class_present("NSArray")) return util::make_error("NSArray");
    if (!screen.class_present("SCContentFilter")) return util::make_error("SCContentFilter");
    const double w = display->width < 2 ? 1 : display->width;
    const double h = display->height < 2 ? 1 : display->height;
    // Asking for up to twice the listed size leaves room for denser pixels: a 600 × 400 display is
    // requested at 1080 × 720.
    auto [width, height] = still_size(2 * w, 2 * h);
    if (!screen.class_present("SCStreamConfiguration"))
        return util::make_error("SCStreamConfiguration");
    if (!screen.class_present("SCScreenshotManager"))
        return util::make_error("screenshots need macOS 14");
    platform::ScreenshotRequest request{display->display_id, own, width, height, false};
    platform::ScreenImage image;
    switch (screen.capture_image(request, kStillWait, image)) {
        case platform::ScreenAnswer::TimedOut:
            return util::make_error("screenshot timed out");
        case platform::ScreenAnswer::Nil:
            return util::make_error(not_allowed);
        case platform::ScreenAnswer::Delivered:
            break;
    }
    // A bitmap shorter than its size says stays black where it is missing.
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    // The size is worked out again from the bitmap that arrived, not from the one requested. An
    // empty bitmap leads to 0 × 0, which encode_jpeg later turns into an error.
    auto [tw, th] = image.width && image.height ? still_size(image.width, image.height)
                                                : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    auto rgb = convert_bitmap_pixels(image.rgba, image.width, image.height, tw, th);
    // The averaging routine reads four bytes per pixel, so the scaled RGB is widened again before
    // it is reduced to the signature.
    std::vector<std::uint8_t> rgba(rgb.size() / 3 * 4);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    auto small = convert_bitmap_pixels(rgba, tw, th, 32, 18);
    ScreenStill still;
    still.signature.resize(576);
    // Integer luma whose weights add up to 1000, so white stays 255 and the result fits a byte.
    for (std::size_t i = 0; i < 576; ++i)
        still.signature[i] = static_cast<std::uint8_t>(
            (299u * small[i * 3] + 587u * small[i * 3 + 1] + 114u * small[i * 3 + 2]) / 1000u);
    auto jpeg = encode_jpeg(rgb, tw, th, 70);
    if (!jpeg) return util::make_error("jpeg: " + jpeg.error());
    still.jpeg = std::move(*jpeg);
    return still;
}

util::Json serialize_screen_frame(std::uint64_t at_ms, const std::vector<std::uint8_t>& jpeg) {
    util::Json j = util::Json::object();
    j["atMs"] = at_ms;
    j["jpeg"] = util::base64_encode(
        std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    return j;
}

util::Json serialize_frames(
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& frames) {
    util::Json out = util::Json::array();
    for (const auto& [at, jpeg] : frames) out.push_back(serialize_screen_frame(at, jpeg));
    return out;
}

// ---- task ----

void run_screen_frames(const ScreenTask& task, const std::atomic<bool>& stop,
                       const std::atomic<bool>& pause, std::stop_token token) {
    auto& clock = *task.clock;
    auto stopped = [&] { return stop.load() || token.stop_requested(); };
    if (stopped()) return;
    std::uint32_t failures = 0;
    // Signature of the last kept still, not the last one taken, so slow changes add up until they
    // cross the threshold.
    std::optional<std::vector<std::uint8_t>> last_signature;
    std::uint64_t last_kept_ns = 0;
    for (;;) {
        // Taken before the capture, so the time a still needs counts towards the 5 s; a slower
        // capture is followed by the next cycle at once.
        const std::uint64_t cycle_start = clock.uptime_raw_ns();
        if (stopped()) return;
        // A pause skips the work but not the wait, so resuming may take up to a full cycle to
        // show.
        if (!pause.load()) {
            auto still = task.capture();
            if (!still) {
                // Logs the first failure of a run and then the 60th, 120th and so on. A successful
                // still resets the count.
                if (failures == 0 || (failures + 1) % 60 == 0)
                    logging::log(logging::Level::Warn, kScreenTarget,
                                 "[meeting] screen frame failed: " + still.error());
                ++failures;
            } else {
                const std::uint64_t now = clock.uptime_raw_ns();
                // Milliseconds since the capture origin; an origin still ahead gives 0 instead of
                // wrapping around.
                const std::uint64_t at_ms =
                    now > task.origin_ns ? (now - task.origin_ns) / 1'000'000 : 0;
                // Runs for each successful still, before the change test, so the store also
                // receives stills that are not kept.
                if (task.store) frame_file_path(*task.store, still->jpeg, at_ms);
                // The first still is kept, and so is one taken 60 s or more after the last kept,
                // even if the picture stands still.
                bool keep = !last_signature || now - last_kept_ns >= 60'000'000'000ULL;
                if (!keep && last_signature->size() == still->signature.size() &&
                    !still->signature.empty()) {
                    std::uint64_t diff = 0;
                    for (std::size_t i = 0; i < still->signature.size(); ++i)
                        diff += static_cast<std::uint64_t>(
                            std::abs(static_cast<int>(still->signature[i]) - (*last_signature)[i]));
                    // Mean difference per cell: over 576 cells the sum must exceed 1728. Twenty
                    // cells changing by 100 give 2000 / 576 ≈ 3.47 and keep the still; ten give
                    // 1.74 and do not.
                    keep =
                        static_cast<double>(diff) / static_cast<double>(still->signature.size()) >
                        3.0;
                }
                if (keep) {
                    last_signature = still->signature;
                    last_kept_ns = now;
                    if (task.recording)
                        task.recording->with_recording([&](Recording& r) {
                            r.mutex.assert_held();  // with_recording holds it
                            // Notes kept without a recording keep no frames.
                            if (!r.file || r.frame_count >= 400) return;
                            // Decoding and resizing come after the checks above, so a full or
                            // fileless recording costs neither.
                            auto copy = recording_copy(still->jpeg);
                            if (!copy) return;
                            // Only a successful write counts towards the 400 frames.
                            if (write_private_file(
                                    r.folder / "frames" / recording_frame_name(r, at_ms), *copy))
                                ++r.frame_count;
                        });
                    if (task.sink)
                        task.sink("meeting://frame", serialize_screen_frame(at_ms, still->jpeg));
                }
                failures = 0;
            }
        }
        // Sleeps in 100 ms slices so that a stop request does not wait out the whole cycle.
        while (clock.uptime_raw_ns() - cycle_start < 5'000'000'000ULL) {
            if (stopped()) return;
            clock.sleep_for(std::chrono::milliseconds(100), token);
        }
    }
}

// The thread uses this object's task and flags through this, so it starts in the body, once all
// members are built.
ScreenWorker::ScreenWorker(ScreenTask task) : task_(std::move(task)) {
    thread_ = runtime::OwnedThread::spawn("meeting-screen", [this](std::stop_token token) {
        run_screen_frames(task_, stop_, pause_, token);
    });
}

ScreenWorker::~ScreenWorker() { stop(); }

// The thread must have ended before the folder is removed, or a late still could be written into
// it again. The joinable test lets the destructor call this after an explicit stop.
void ScreenWorker::stop() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.stop();
        if (task_.store) {
            std::error_code ec;
            // The error_code overload reports failure without throwing, which matters because the
            // destructor runs this too.
            std::filesystem::remove_all(task_.store->folder, ec);
        }
    }
}

}  // namespace quillmorne::meeting::capture
