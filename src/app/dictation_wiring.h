#pragma once
// The focused-application context and text insertion as managed states, with
// their links to the overlay.

#include <memory>

#include "context/context_detector.h"
#include "inject/text_insertion.h"
#include "platform/ports.h"

namespace quillmorne::app {

// The detector, its watcher keeping the overlay in front during a show.
std::shared_ptr<context::ContextDetector> make_context_detector(const platform::Ports& ports);
// Text insertion sharing the detector's capture (and its pending focus
// target), logging to the log file, its fallback shown in the overlay.
std::shared_ptr<inject::TextInserter> make_text_inserter(
    const platform::Ports& ports, const context::ContextDetector& detector,
    std::shared_ptr<runtime::DelayedTasks> tasks = nullptr);

}  // namespace quillmorne::app
