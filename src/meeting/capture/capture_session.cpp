#include "meeting/capture/capture_session.h"

#include "util/thread_name.h"

namespace quillmorne::meeting::capture {

CaptureSession::CaptureSession(CaptureOptions options) {
    auto channel = make_capture_channel();
    if (!options.detectors) options.detectors = [] { return vad::make_default_detector(); };
    pump_ = std::make_unique<CapturePump>(options.devices.clock, std::move(options.sink),
                                          std::move(options.recording), options.detectors);
    pump_thread_ =
        std::jthread([this, receiver = std::move(channel.receiver)](std::stop_token token) mutable {
            util::set_current_thread_name("meeting-capture");
            pump_->run(std::move(receiver), *stop_, *pause_, token);
        });
    if (options.start_tracks) {
        for (int t = 0; t < 2; ++t) {
            tracks_[t] = std::jthread([devices = options.devices, sender = channel.sender,
                                       stop = std::shared_ptr<const std::atomic<bool>>(stop_),
                                       t](std::stop_token token) mutable {
                util::set_current_thread_name("meeting-capture-" + std::to_string(t));
                run_capture_track(devices, std::move(sender), std::move(stop),
                                  t == 0 ? Track::Me : Track::Them, token);
            });
        }
    }
    sender_ = std::move(channel.sender);
}

CaptureSession::~CaptureSession() { stop(); }

void CaptureSession::pause(bool paused) { pause_->exchange(paused); }

void CaptureSession::stop() {
    stop_->store(true);
    for (auto& t : tracks_)
        if (t.joinable()) {
            t.request_stop();
            t.join();
        }
    sender_.reset();
    if (pump_thread_.joinable()) {
        pump_thread_.request_stop();
        pump_thread_.join();
    }
}

}  // namespace quillmorne::meeting::capture
