// The built-in bridge files.
#include <string_view>

#include "macos/media_bridge.h"

namespace quillmorne::macos {

namespace {

constexpr std::string_view kScript =
    R"PERL(# Loads the media bridge library of quillmorne into the system's perl, because MediaRemote still answers such a platform process on macOS 15.4 and later.
# Prints the state (1 playing, 0 not playing, -1 unknown) and the pid of the now-playing application.
# usage: media_bridge.pl <library> now_playing
use strict;
use warnings;
use DynaLoader;
$| = 1;
my ($library, $command) = @ARGV;
die "usage: media_bridge.pl <library> now_playing\n" unless defined $command && $command eq 'now_playing';
my $handle = DynaLoader::dl_load_file($library, 0) or die DynaLoader::dl_error();
for my $name ('bootstrap', 'now_playing') {
    my $symbol = DynaLoader::dl_find_symbol($handle, $name) or die "missing $name\n";
    DynaLoader::dl_install_xsub("main::$name", $symbol);
}
bootstrap();
now_playing();
)PERL";

// The bridge library is a Mach-O image built from bridge/media_bridge_lib.c by
// the macOS build and embedded there. Builds for other systems carry this
// stand-in: perl cannot load it, so a real run answers nothing, and the
// simulated runner answers in its place.
constexpr std::string_view kLibraryStandIn =
    "quillmorne media bridge library stand-in: built for macOS from bridge/media_bridge_lib.c\n";

}  // namespace

std::string_view media_bridge_script() { return kScript; }
std::string_view media_bridge_library() { return kLibraryStandIn; }

}  // namespace quillmorne::macos
