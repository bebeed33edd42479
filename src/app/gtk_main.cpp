// The desktop program: the application with the GTK shell; headless where no
// display can be opened.

#include "app/app_main.h"
#include "environment/environment.h"
#include "shell/gtk/gtk_shell.h"

#if defined(__SANITIZE_ADDRESS__)
// The process ends through its normal exit, so the leak check covers the
// toolkit's process-lifetime caches. The toolkit is built without frame
// pointers: full unwinding lets the backend's suppressions see which library
// allocated through the general-purpose allocators.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

int main(int argc, char** argv) {
    using namespace quillmorne;
    const app::DesktopShell gtk{
        shell::gtk::display_available,
        [](shell::Builder builder, shell::AppContext context, std::vector<std::string> args) {
            auto shell = shell::gtk::build(std::move(builder), std::move(context), std::move(args));
            if (auto service = environment::development_service())
                shell->trust_service_authority(service->origin, service->ca_file.string());
            // Where the screen is not composited, the meeting panel's and the
            // bubble's windows show only what their pages report they show.
            shell->shape_from_page_call("meeting_layout", "surfaces");
            shell->shape_from_page_call("overlay_hit_regions", "regions");
            // A click into the meeting panel's field gives it the keyboard,
            // as the non-activating panel becomes the key window on a Mac.
            shell->keyboard_from_page_call("meeting_keyboard", "held");
            return app::hold_shell(std::move(shell));
        }};
    return app::app_main(argc, argv, &gtk);
}
