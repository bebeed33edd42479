#pragma once
// One running meeting capture: the track threads "meeting-capture-0"
// (microphone) and "meeting-capture-1" (system audio) and the pump thread
// "meeting-capture", with their shared stop and pause flags. The meeting
// commands own one per capture start; stop() (or the destructor) sets the
// stop flag and joins all three, tracks first, then the pump.
//
// Threads: pause, stop and the destructor may be called from any thread but
// the capture threads themselves.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "meeting/capture/capture_pump.h"
#include "meeting/capture/mac_audio.h"
#include "meeting/capture/recording.h"
#include "runtime/owned_thread.h"
#include "util/result.h"
#include "vad/voice_activity.h"

namespace quillmorne::meeting::capture {

// Starts a named thread; throws std::system_error when it cannot.
using CaptureThreadStarter =
    std::function<runtime::OwnedThread(const std::string&, std::function<void(std::stop_token)>)>;

struct CaptureOptions {
    CaptureDevices devices;
    EventSink sink;                            // events to the meeting window
    std::shared_ptr<RecordingSlot> recording;  // may be null
    vad::VoiceActivityFactory detectors;       // one detector per track; the app's own when empty
    bool start_tracks = true;                  // false: the pump alone (tests feed it)
    CaptureThreadStarter start_thread;         // runtime::OwnedThread::spawn when empty
};

class CaptureSession {
  public:
    // Starts the tracks 0 and 1, then the pump. When a thread cannot be
    // started the ones already running end (stop set, joined) and the
    // system's error text is the answer.
    static util::Result<std::unique_ptr<CaptureSession>> start(CaptureOptions options);
    // The same, for callers that want a session or an exception.
    explicit CaptureSession(CaptureOptions options);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Takes effect at the pump's next turn (about 50 ms).
    void pause(bool paused);
    bool paused() const { return pause_->load(); }
    // Sets the stop flag (never cleared) and joins the threads; the pump
    // flushes open segments before it ends. Idempotent.
    void stop();
    // Another sender on the capture channel (tests and extra producers).
    CaptureSender sender() const { return sender_; }

  private:
    CaptureSession() = default;
    void launch(CaptureOptions options);

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pause_ = std::make_shared<std::atomic<bool>>(false);
    CaptureSender sender_;
    std::unique_ptr<CapturePump> pump_;
    runtime::OwnedThread tracks_[2];
    runtime::OwnedThread pump_thread_;
};

}  // namespace quillmorne::meeting::capture
