#pragma once
// The stand-in's update area: a release feed per channel at
// "/desktop-updates/{channel}/latest-macos.json" and its archives at
// "/desktop-updates/archives/{channel}/{version}.tar.gz", signed with minisign
// keys made here (libsodium). Tests make their own keys, archives and
// signatures with the helpers below, including bad ones.
//
// Feed: {"version","notes","pub_date","platforms":{"darwin-x86_64":{"url",
// "signature"}}} plus the release's extra members (minimumVersion, rollout,
// ...). A channel without a release answers 404 {"error":"not_found"}.
//
// Threads: every member may be called from any thread while the server runs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/standin.h"

namespace quillmorne::standin {

struct SigningKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
};
// A fresh Ed25519 key pair with a random key id.
SigningKey make_signing_key();
// The public key file's text, as `minisign -G` writes it (two lines).
std::string public_key_file(const SigningKey& key);
// The Base64 of that text: the runtime profile's spelling.
std::string public_key_base64(const SigningKey& key);
// A signature file's text over `data` ("ED" prehashed, or the legacy "Ed").
std::string sign_file(const SigningKey& key, std::string_view data,
                      std::string_view trusted_comment, bool legacy = false);
// The trusted comment the releases carry: "timestamp:...\tfile:...\tversion:V".
std::string release_comment(std::string_view version);

struct ArchiveEntry {
    enum class Type { File, Directory, Symlink, Hardlink, Fifo, CharDevice };
    ArchiveEntry(std::string path_, std::string content_ = "", Type type_ = Type::File,
                 std::string link_ = "", int mode_ = 0644)
        : path(std::move(path_)),
          content(std::move(content_)),
          type(type_),
          link(std::move(link_)),
          mode(mode_) {}
    std::string path;
    std::string content;  // File
    Type type = Type::File;
    std::string link;  // Symlink and Hardlink targets
    int mode = 0644;
};
// A gzip'ed tar of the entries, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
// An application bundle "<bundle>" whose Contents/Info.plist declares
// `version` and whose Contents/MacOS/quillmorne is a small script.
std::vector<ArchiveEntry> app_bundle_entries(std::string_view version,
                                             std::string_view bundle = "quillmorne.app");

struct OfferedRelease {
    std::string version;
    std::string archive;    // the bytes served
    std::string signature;  // the signature file's text (sent as Base64)
    std::optional<std::string> notes = "Fixes and improvements.";
    std::string extra_json = "{}";    // members added to the feed object
    std::optional<std::string> url;   // default: the area's archive address
    std::optional<std::string> feed;  // the feed body exactly as given
};
// A release of a bundle declaring `version`, signed by `key` for that version.
OfferedRelease signed_release(const SigningKey& key, std::string version);

class UpdatesArea {
  public:
    UpdatesArea();
    ~UpdatesArea();
    void offer(std::string channel, OfferedRelease release);
    void withdraw(const std::string& channel);
    // The routes to hand to Server::add_routes.
    ExtraRoute routes();

    static std::string feed_path(std::string_view channel);
    static std::string archive_path(std::string_view channel, std::string_view version);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmorne::standin
