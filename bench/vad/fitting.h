#pragma once
// What the detector's two trainers share: standardising the inputs, Adam's
// step and its learning-rate schedule, and writing weights as C++ arrays.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

namespace quillmorne::vad::bench {

// A number from the environment (a training's setting), or the fallback.
inline float knob(const char* name, float fallback) {
    const char* v = std::getenv(name);
    return v ? std::stof(v) : fallback;
}

// Each input's mean and 1 / standard deviation over the examples (anything
// with an indexable `x`), then the examples standardised with them.
template <class Example>
void standardise(std::vector<Example>& data, std::size_t inputs, std::vector<float>& mean,
                 std::vector<float>& scale) {
    mean.assign(inputs, 0.0f);
    scale.assign(inputs, 0.0f);
    for (const auto& e : data)
        for (std::size_t i = 0; i < inputs; ++i) mean[i] += e.x[i];
    for (auto& m : mean) m /= float(data.size());
    for (const auto& e : data)
        for (std::size_t i = 0; i < inputs; ++i)
            scale[i] += (e.x[i] - mean[i]) * (e.x[i] - mean[i]);
    for (auto& s : scale) s = 1.0f / std::sqrt(std::max(s / float(data.size()), 1e-6f));
    for (auto& e : data)
        for (std::size_t i = 0; i < inputs; ++i) e.x[i] = (e.x[i] - mean[i]) * scale[i];
}

// 2e-3, falling by 0.7 an epoch over the last third.
inline float learning_rate(std::size_t epoch, std::size_t epochs) {
    const std::size_t decay_from = epochs * 2 / 3;
    return 2e-3f * (epoch < decay_from ? 1.0f : std::pow(0.7f, float(epoch - decay_from + 1)));
}

// Adam over a network's parameter arrays; the gradients are sums over a batch.
class Adam {
  public:
    void step(const std::vector<std::vector<float>*>& params,
              const std::vector<std::vector<float>*>& sums, float lr, std::size_t batch) {
        if (first_.empty())
            for (const auto* p : params) {
                first_.emplace_back(p->size(), 0.0f);
                second_.emplace_back(p->size(), 0.0f);
            }
        ++steps_;
        const float c1 = 1 - std::pow(kBeta1, float(steps_)),
                    c2 = 1 - std::pow(kBeta2, float(steps_));
        for (std::size_t t = 0; t < params.size(); ++t)
            for (std::size_t i = 0; i < params[t]->size(); ++i) {
                const float g = (*sums[t])[i] / float(batch);
                float& a = first_[t][i];
                float& v = second_[t][i];
                a = kBeta1 * a + (1 - kBeta1) * g;
                v = kBeta2 * v + (1 - kBeta2) * g * g;
                (*params[t])[i] -= lr * (a / c1) / (std::sqrt(v / c2) + 1e-8f);
            }
    }

  private:
    static constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f;
    std::vector<std::vector<float>> first_, second_;
    std::size_t steps_ = 0;
};

// `constexpr float name[] = {...};`, eight numbers a line, full precision.
inline void write_weights(std::ostream& out, const char* name, const std::vector<float>& v) {
    out << "constexpr float " << name << "[] = {";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 8 == 0) out << "\n    ";
        out << std::setprecision(9) << v[i] << (i + 1 < v.size() ? ", " : "");
    }
    out << "};\n";
}

}  // namespace quillmorne::vad::bench
