#pragma once
// One table of shell operation cases, good and hostile arguments, that every
// backend must answer alike. Built into the headless tests and into the GTK
// tests (under a display), so both backends run the same cases.

#include "shell/drivable.h"
#include "shell/shell.h"

namespace quillmorne::shell::conformance {

// What the cases need: a hidden window "probe" created at start, and every
// shell operation granted to the windows whose labels start with "probe".
void prepare(AppContext& context);

// The one program command of the cases, "probe_channel" {ref}: answers
// whether the shell read `ref` as a channel reference (and sends one message
// over it). Call it from the test's invoke handler; false for other names.
bool invoke(App& app, Invocation& call);

// Runs the cases in order against a running application; the call must not
// be made on its main thread. Failures are reported to GoogleTest.
void run_cases(Drivable& backend);

}  // namespace quillmorne::shell::conformance
