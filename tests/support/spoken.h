#pragma once
// Spoken sentences for the simulated microphone and system audio
// (espeak-ng and sox make them; CI installs both).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillmorne::testing {

// 16 kHz mono float samples of a spoken sentence; empty without the tools.
inline std::vector<float> spoken(const std::string& text) {
    const std::string command = "espeak-ng -v en-us --stdout '" + text +
                                "' 2>/dev/null | sox -t wav - -r 16000 -c 1 -b 32 -e "
                                "floating-point -t raw - 2>/dev/null";
    std::vector<float> out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        float buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        ::pclose(pipe);
    }
    return out;
}

// `before` seconds of silence, the speech (at most `most` seconds), then
// silence up to `total` seconds, as the world's sample list.
inline util::Json track(const std::vector<float>& speech, double before, double most,
                        double total) {
    util::Json samples = util::Json::array();
    const auto n = static_cast<std::size_t>(total * 16000);
    const auto start = static_cast<std::size_t>(before * 16000);
    const auto limit = std::min(speech.size(), static_cast<std::size_t>(most * 16000));
    for (std::size_t i = 0; i < n; ++i) {
        const float v = i >= start && i - start < limit ? speech[i - start] : 0.0f;
        samples.push_back(std::round(v * 10000.0f) / 10000.0f);
    }
    return samples;
}

}  // namespace quillmorne::testing
