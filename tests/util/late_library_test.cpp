#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/archive.h"
#include "util/flac.h"
#include "util/icu.h"
#include "util/jpeg.h"
#include "util/os.h"
#include "util/sha256.h"
#include "util/shared_library.h"
#include "util/sodium.h"

namespace quillmorne::util {
namespace {

// Libraries loaded at their first use: the real one loads with every function
// the program calls; a missing or foreign one gives an error naming what is
// missing, never a crash.
struct LateLibrary {
    const char* soname;
    const char* first_function;
    std::function<Status(const std::string&)> load;
};

TEST(LateLibrary, LoadsOnlyALibraryWithEveryFunctionTheProgramUses) {
    const std::vector<LateLibrary> cases = {
        {"libsodium.so.23", "sodium_init",
         [](const std::string& name) -> Status {
             auto api = detail::load_sodium(name);
             if (!api) return make_error(api.error());
             return {};
         }},
        {"libarchive.so.13", "archive_read_new",
         [](const std::string& name) -> Status {
             auto api = detail::load_libarchive(name);
             if (!api) return make_error(api.error());
             return {};
         }},
        {"libFLAC.so.12", "FLAC__stream_encoder_new",
         [](const std::string& name) -> Status {
             auto api = detail::load_libflac(name);
             if (!api) return make_error(api.error());
             return {};
         }},
        {"libturbojpeg.so.0", "tjInitCompress",
         [](const std::string& name) -> Status {
             auto api = detail::load_turbojpeg(name);
             if (!api) return make_error(api.error());
             return {};
         }},
        // ICU's names carry its version: the table asks for the versioned ones.
        {"libicuuc.so.72", "u_strFromUTF8WithSub_72",
         [](const std::string& name) -> Status {
             auto api = detail::load_icu(name);
             if (!api) return make_error(api.error());
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        EXPECT_TRUE(c.load(c.soname).ok());

        auto missing = c.load("libquillmorne-absent.so.0");
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.error().find("libquillmorne-absent.so.0"), std::string::npos)
            << missing.error();

        auto other = c.load("libz.so.1");
        ASSERT_FALSE(other.ok());
        EXPECT_NE(other.error().find(c.first_function), std::string::npos) << other.error();

        EXPECT_FALSE(c.load("").ok());
    }
    EXPECT_TRUE(sodium().ok()) << sodium().error();
    EXPECT_TRUE(libarchive().ok()) << libarchive().error();
    EXPECT_TRUE(libflac().ok()) << libflac().error();
    EXPECT_TRUE(turbojpeg().ok()) << turbojpeg().error();
    EXPECT_TRUE(icu().ok()) << icu().error();
    EXPECT_EQ(icu_common_library_name(), "libicuuc.so.72");
}

// A table loads whole, or the error names the function missing wherever it
// stands in the table, not only the first.
TEST(LateLibrary, NamesTheMissingFunctionWhereverItStands) {
    struct Zlib {
        SharedLibrary library;
        const char* (*version)() = nullptr;
        void (*middle)() = nullptr;
        unsigned long (*crc32)(unsigned long, const unsigned char*, unsigned) = nullptr;
    };
    struct Case {
        const char* soname;
        const char* middle;
        const char* error;  // nullptr: loads
    };
    const std::vector<Case> cases = {
        {"libz.so.1", "adler32", nullptr},
        {"libz.so.1", "quillmorne_absent_function", "quillmorne_absent_function"},
        {"libquillmorne-absent.so.0", "adler32", "libquillmorne-absent.so.0"},
        {"", "adler32", "invalid library name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " " + c.middle);
        Zlib table;
        auto loaded = load_api(
            table, c.soname,
            {{"zlibVersion", table.version}, {c.middle, table.middle}, {"crc32", table.crc32}});
        if (c.error != nullptr) {
            ASSERT_FALSE(loaded.ok());
            EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();
            continue;
        }
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded->library.name(), "libz.so.1");
        EXPECT_NE(loaded->middle, nullptr);
        // Each pointer is the function named beside it.
        EXPECT_EQ(std::string(loaded->version()).substr(0, 2), "1.");
        const unsigned char abc[] = {'a', 'b', 'c'};
        EXPECT_EQ(loaded->crc32(0, abc, 3), 0x352441c2ul);
    }
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
    return hex_lower(digest.data(), digest.size());
}

// The digest without libsodium is the digest: the published vectors, and
// libsodium's own at every length around the block and padding edges.
TEST(Sha256, OurDigestIsLibsodiums) {
    struct Vector {
        std::string input;
        const char* digest;
    };
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(hex(detail::sha256_portable(v.input)), v.digest) << v.input.size();
        EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size();
    }
    std::string data;
    for (std::size_t size = 0; size <= 300; ++size) {
        ASSERT_EQ(hex(detail::sha256_portable(data)), sha256_hex(data)) << size;
        data += static_cast<char>((size * 131 + 7) & 0xff);
    }
}

// The first hashes of a run may come from several threads at once: the
// library is loaded and started once, and every thread gets the digest.
TEST(Sha256, FirstUseFromManyThreads) {
    std::vector<std::string> digests(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < digests.size(); ++i)
        threads.emplace_back([&digests, i] { digests[i] = sha256_hex("abc"); });
    for (auto& t : threads) t.join();
    for (const auto& d : digests)
        EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecureRandom, FillsEveryByte) {
    EXPECT_TRUE(secure_random(nullptr, 0));
    // Larger than one read of the kernel's source gives at a time.
    std::vector<std::uint8_t> a(40 << 20, 0), b(64, 0);
    ASSERT_TRUE(secure_random(a.data(), a.size()));
    ASSERT_TRUE(secure_random(b.data(), b.size()));
    // A zero-filled tail of 64 bytes means the buffer was not filled to its end.
    std::set<std::uint8_t> tail(a.end() - 64, a.end());
    EXPECT_GT(tail.size(), 1u);
    EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 64), b);
}

}  // namespace
}  // namespace quillmorne::util
