#pragma once
// One running meeting capture: the pump thread "meeting-capture" and the two
// track threads "meeting-capture-0" (microphone) and "meeting-capture-1"
// (system audio), with their shared stop and pause flags. The meeting
// commands own one per capture start; stop() (or the destructor) sets the
// stop flag and joins all three.
//
// Threads: pause, stop and the destructor may be called from any thread but
// the capture threads themselves.

#include <atomic>
#include <memory>
#include <thread>

#include "meeting/capture/capture_pump.h"
#include "meeting/capture/mac_audio.h"
#include "meeting/capture/recording.h"
#include "vad/voice_activity.h"

namespace quillmorne::meeting::capture {

struct CaptureOptions {
    CaptureDevices devices;
    EventSink sink;                            // events to the meeting window
    std::shared_ptr<RecordingSlot> recording;  // may be null
    vad::VoiceActivityFactory detectors;       // one detector per track; the app's own when empty
    bool start_tracks = true;                  // false: the pump alone (tests feed it)
};

class CaptureSession {
  public:
    explicit CaptureSession(CaptureOptions options);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Takes effect at the pump's next turn (about 50 ms).
    void pause(bool paused);
    // Sets the stop flag (never cleared) and joins the threads; the pump
    // flushes open segments before it ends. Idempotent.
    void stop();
    // Another sender on the capture channel (tests and extra producers).
    CaptureSender sender() const { return sender_; }

  private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pause_ = std::make_shared<std::atomic<bool>>(false);
    CaptureSender sender_;
    std::unique_ptr<CapturePump> pump_;
    std::jthread pump_thread_;
    std::jthread tracks_[2];
};

}  // namespace quillmorne::meeting::capture
