/*
 * Checks lookup and Brotli decompression of embedded assets. Before each test the fixture
 * compresses sample texts, derives damaged variants from them and registers them all in one asset
 * table. The tests then look paths up or read them back, expecting the original text or nothing.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "shell/config.h"

using namespace quillmorne::shell;

namespace {

std::vector<std::uint8_t> compress(const std::string& data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    // size goes in as the buffer's capacity and comes back as the compressed length, hence the
    // resize below. Quality 11 is slow, so the 307200-byte text gets 5.
    EXPECT_TRUE(BrotliEncoderCompress(
        data.size() > 4096 ? 5 : 11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
    out.resize(size);
    return out;
}

class AssetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(7);
        big_.resize(300 * 1024);  // several output chunks
        for (auto& c : big_) c = static_cast<char>('a' + rng() % 26);
        page_ = compress("<!doctype html><title>q</title>");
        big_z_ = compress(big_);
        empty_z_ = compress("");
        // Half a stream: decoding starts well but never reaches the end.
        truncated_ = std::vector<std::uint8_t>(big_z_.begin(), big_z_.begin() + big_z_.size() / 2);
        trailing_ = page_;
        trailing_.push_back(0x42);
        garbage_ = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22};
        add("/index.html", page_);
        add("/assets/big.txt", big_z_);
        add("/empty.txt", empty_z_);
        add("/cut.txt", truncated_);
        add("/trailing.txt", trailing_);
        add("/garbage.txt", garbage_);
        add("/none.txt", none_);
    }
    void add(std::string_view path, const std::vector<std::uint8_t>& bytes) {
        // The span only borrows the bytes, so a vector must not change or reallocate once added.
        assets_.files.push_back(Asset{path, std::span<const std::uint8_t>(bytes), "text/plain"});
    }

    std::string big_;
    std::vector<std::uint8_t> page_, big_z_, empty_z_, truncated_, trailing_, garbage_, none_;
    Assets assets_;
};

}  // namespace

TEST_F(AssetsTest, FindsByExactPathWithOrWithoutLeadingSlash) {
    ASSERT_NE(assets_.find("/index.html"), nullptr);
    // Equal pointers mean both spellings reach the same entry.
    EXPECT_EQ(assets_.find("index.html"), assets_.find("/index.html"));
    EXPECT_EQ(assets_.find("/Index.html"), nullptr);
    EXPECT_EQ(assets_.find("/index.htm"), nullptr);
    EXPECT_EQ(assets_.find("/"), nullptr);
    EXPECT_EQ(assets_.find(""), nullptr);
    EXPECT_EQ(assets_.find("/assets/../index.html"), nullptr);
}

TEST_F(AssetsTest, ReadsWholeStreams) {
    EXPECT_EQ(assets_.read("/index.html"), "<!doctype html><title>q</title>");
    EXPECT_EQ(assets_.read("/assets/big.txt"), big_);
    // A valid stream of empty text gives an empty string, unlike /none.txt, whose zero bytes are
    // no stream at all.
    EXPECT_EQ(assets_.read("/empty.txt"), "");
    EXPECT_EQ(assets_.read("/missing.txt"), std::nullopt);
}

TEST_F(AssetsTest, DamagedStreamsGiveNothing) {
    for (const char* path : {"/cut.txt", "/trailing.txt", "/garbage.txt", "/none.txt"}) {
        EXPECT_EQ(assets_.read(path), std::nullopt) << path;
    }
}
