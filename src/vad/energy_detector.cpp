#include "vad/voice_activity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace quillmorne::vad {

namespace {

// Minimum statistics: the noise floor is the quietest frame of about the
// last second, so steady noise soon rates low while speech, which rises well
// above its own pauses, rates high.
class EnergyDetector final : public VoiceActivityDetector {
  public:
    float speech_probability(std::span<const std::int16_t, kVadFrameSamples> frame) override {
        double sum = 0;
        for (auto s : frame) sum += double(s) * double(s);
        const double rms = std::sqrt(sum / kVadFrameSamples) / 32768.0;
        const double db = 20.0 * std::log10(std::max(rms, 1e-7));
        history_[next_ % history_.size()] = db;
        ++next_;
        const std::size_t filled = std::min(next_, history_.size());
        const double floor_db =
            std::max(-70.0, *std::min_element(history_.begin(), history_.begin() + filled));
        if (db < -55.0) return 0.0f;
        return static_cast<float>(1.0 / (1.0 + std::exp(-((db - floor_db) - 12.0) / 3.0)));
    }

  private:
    std::array<double, 64> history_{};
    std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> make_energy_detector() {
    return std::make_unique<EnergyDetector>();
}

}  // namespace quillmorne::vad
