/*
 * Runs one capture by wiring two producer threads through a channel to one pump thread. Both ways
 * of creating a session go through launch(), and every failure there ends in stop(). The session
 * keeps a sender of its own, so the channel stays connected until stop() drops it after joining
 * the tracks.
 */
#include "meeting/capture/capture_session.h"

#include <system_error>

namespace quillmorne::meeting::capture {

util::Result<std::unique_ptr<CaptureSession>> CaptureSession::start(CaptureOptions options) {
    std::unique_ptr<CaptureSession> session(new CaptureSession());
    try {
        session->launch(std::move(options));
    } catch (const std::system_error& e) {
        session->stop();
        return util::make_error(e.what());
    }
    return session;
}

CaptureSession::CaptureSession(CaptureOptions options) {
    try {
        launch(std::move(options));
    } catch (...) {
        // The destructor does not run for a constructor that throws, so threads already started
        // are ended here.
        stop();
        throw;
    }
}

void CaptureSession::launch(CaptureOptions options) {
    auto channel = make_capture_channel();
    if (!options.detectors) options.detectors = [] { return vad::make_default_detector(); };
    if (!options.start_thread) options.start_thread = runtime::OwnedThread::spawn;
    // Must exist before any thread starts, as the pump thread's body dereferences it.
    pump_ = std::make_unique<CapturePump>(options.devices.clock, std::move(options.sink),
                                          std::move(options.recording), options.detectors);
    sender_ = channel.sender;
    if (options.start_tracks) {
        for (int t = 0; t < 2; ++t) {
            tracks_[t] = options.start_thread(
                "meeting-capture-" + std::to_string(t),
                [devices = options.devices, sender = channel.sender,
                 stop = std::shared_ptr<const std::atomic<bool>>(stop_),
                 t](std::stop_token token) mutable {
                    run_capture_track(devices, std::move(sender), std::move(stop),
                                      t == 0 ? Track::Me : Track::Them, token);
                });
        }
    }
    // A thread body is copyable: the receiver travels in a shared box.
    auto receiver = std::make_shared<CaptureReceiver>(std::move(channel.receiver));
    // run() takes the receiver out of the box, so this body works only once. The raw `this` holds
    // because stop() joins the thread before pump_ is destroyed.
    pump_thread_ = options.start_thread("meeting-capture", [this, receiver](std::stop_token token) {
        pump_->run(std::move(*receiver), *stop_, *pause_, token);
    });
}

CaptureSession::~CaptureSession() { stop(); }

void CaptureSession::pause(bool paused) { pause_->exchange(paused); }

void CaptureSession::stop() {
    stop_->store(true);
    for (auto& t : tracks_) t.stop();
    // Once no other sender is left, this disconnects the channel and wakes a pump still waiting
    // for a message.
    sender_.reset();
    pump_thread_.stop();
}

}  // namespace quillmorne::meeting::capture
