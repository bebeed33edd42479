// The headless program. It links no desktop toolkit: when the desktop shell is
// wanted it hands over to its sibling executable before doing anything else.

#include "app/app_main.h"

int main(int argc, char** argv) {
    quillmorne::app::exec_desktop_shell_if_wanted(argv);
    return quillmorne::app::app_main(argc, argv, nullptr);
}
