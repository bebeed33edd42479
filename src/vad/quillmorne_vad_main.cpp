// quillmorne-vad: the app's speech detector on a file, one probability per frame.
#include <iostream>

#include "vad/wav.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return quillmorne::vad::vad_main(argc, argv, std::cout, std::cerr);
}
