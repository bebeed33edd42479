/*
 * Decompresses a brotli stream held in memory by running the decoder repeatedly into a fixed chunk
 * and appending each chunk to the result. The size limit is checked before each append, so a small
 * input cannot grow the result past it.
 */
#include "util/brotli.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace quillmorne::util {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed,
                                             std::size_t max_size) {
    // The deleter frees the decoder state on each of the return paths below.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    static const std::uint8_t no_input = 0;
    std::size_t available_in = compressed.size();
    // An empty span may have a null data pointer; the decoder gets a valid address with a length
    // of zero instead.
    const std::uint8_t* next_in = available_in != 0 ? compressed.data() : &no_input;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        const auto produced = static_cast<std::size_t>(next_out - chunk.data());
        // The subtraction cannot wrap, because out.size() never exceeds max_size here; adding the
        // two sizes instead could overflow with the default limit.
        if (produced > max_size - out.size()) return std::nullopt;
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // Bytes after the end of the stream mean the data is damaged too.
        if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
        // An error, or a stream cut short.
        return std::nullopt;
    }
}

}  // namespace quillmorne::util
