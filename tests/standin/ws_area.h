#pragma once
// The stand-in's WebSocket sessions (RFC 6455 over the stand-in's own TLS
// port): the transcription session the pages open with a session ticket and
// the meeting session they open with a meeting ticket.
//
// Transcription, GET {ticket shape's websocket_path} (default
// "/api/v1/transcribe/stream"), subprotocol "quillmorne-transcribe":
//   page -> {"type":"start","ticket":T,"sampleRate":16000,"encoding":"pcm_s16le"}
//   service -> {"type":"ready"}            (T issued by /api/v1/session-tickets,
//                                           good once; else {"type":"error",
//                                           "code":"invalid_ticket"}, close 4401)
//   page -> binary messages of audio, then {"type":"stop"}
//   service -> {"type":"final","text":...}  (the scripted transcript; "" when no
//                                           audio came), then close 1000
// Transcription over HTTPS, POST "/api/v1/transcribe" (the ticket shape's
// default http_path): Authorization "Bearer T" (T as above, good once), the
// body the recording's 16 kHz pcm_s16le samples -> {"text":...} (the scripted
// transcript; "" for an empty body), or 401 {"error":"invalid_ticket"}. The
// pages call it from their own origin, so it answers the CORS pre-flight.
// Meeting, GET "/api/v1/meetings/stream", subprotocol "quillmorne-meeting":
//   page -> {"type":"start","ticket":M}; service -> {"type":"ready"}
//   page -> {"type":"segment","track":0|1,"startMs":N,"pcm":base64}
//   service -> {"type":"transcript","track","startMs","text"}
// This area also answers GET /api/v1/meetings/access ({"enabled":true}) and
// POST /api/v1/meetings/sessions ({"ticket","websocket_path"}) for a signed-in
// bearer, unless an area added before it serves those paths; tickets of such
// an area are accepted through set_meeting_ticket_check.
//
//   Server service(make_test_authority());
//   WsArea ws(service);  // before service.start()
//   service.start();
//   ws.set_transcript("Hello from the stand-in.");
//
// Threads: every member may be called from any thread; sessions run on the
// server's worker threads. The area must be made before the server starts
// and may be destroyed before or after it (open sessions end within 200 ms).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace quillmorne::standin {

struct WsSession {
    std::string path;
    std::string protocol;
    bool ticket_ok = false;
    std::size_t audio_bytes = 0;          // binary payload bytes (transcription)
    std::size_t segments = 0;             // segment messages (meeting)
    std::vector<std::string> sent;        // texts answered, in order
    std::string dropped;                  // "track:startMs" of the segment left unanswered
    std::vector<std::string> unanswered;  // "track:startMs" of segments a silent session took
    bool ended = false;
};

class WsArea {
  public:
    explicit WsArea(Server& server);
    ~WsArea();
    WsArea(const WsArea&) = delete;
    WsArea& operator=(const WsArea&) = delete;

    void set_transcript(std::string text);
    // How many HTTPS transcriptions were answered with a transcript.
    std::size_t http_transcriptions() const;
    // The text answered for a segment of a track (default: a fixed sentence per track).
    void set_meeting_text(std::function<std::string(int track, std::uint64_t start_ms)> text);
    // The next meeting session drops its connection when its n-th segment
    // comes, without answering it (once; 0: never).
    void drop_meeting_session_at_segment(std::size_t n);
    // The next meeting session goes silent from its n-th segment on: the
    // connection stays open and takes every message, answering none (once;
    // 0: never). It ends when the page closes it or the area goes.
    void silence_meeting_session_at_segment(std::size_t n);
    void set_meeting_ticket_check(std::function<bool(const std::string& ticket)> check);

    std::vector<WsSession> sessions() const;
    bool wait_for_ended_sessions(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmorne::standin
