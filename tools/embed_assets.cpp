// Build-time asset embedder: compresses every file under the pages folder with
// brotli (quality 11), collects the CSP hashes of inline scripts, and writes a
// C++ source holding the static table that src/assets serves.
//
//   embed_assets <pages-dir> <output.cpp>
//
// Exit status 0 on success; 1 with a message on standard error otherwise (the
// build then fails instead of shipping a partial table).

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"
#include "util/brotli.h"
#include "util/sha256.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace util = quillmorne::util;

namespace {

struct Entry {
    std::string path;  // "/..." with forward slashes
    std::string mime;
    std::string bytes;
    std::string brotli;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return std::move(out).str();
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string mime_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},   {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},    {".json", "application/json"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"}, {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},      {".icns", "image/icns"}, {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},    {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".txt", "text/plain"},  {".md", "text/markdown"},
        {".wasm", "application/wasm"},
    };
    auto it = types.find(lower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_text(std::string_view mime) {
    return mime.substr(0, 5) == "text/" || mime == "application/json" || mime == "image/svg+xml";
}

std::string compress(const std::string& bytes, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// Round trip, so a faulty encoder never ships an unreadable asset.
void verify(const Entry& e) {
    const auto back = util::brotli_decompress(
        {reinterpret_cast<const std::uint8_t*>(e.brotli.data()), e.brotli.size()}, e.bytes.size());
    if (back != e.bytes) {
        throw std::runtime_error("brotli round trip failed for " + e.path);
    }
}

bool has_attribute(std::string_view tag_body, std::string_view name) {
    // tag_body: the text between "<script" and ">". Walks name[=value] pairs.
    std::size_t i = 0;
    while (i < tag_body.size()) {
        while (i < tag_body.size() && (util::is_ascii_space(tag_body[i]) || tag_body[i] == '/')) {
            ++i;
        }
        std::size_t start = i;
        while (i < tag_body.size() && !util::is_ascii_space(tag_body[i]) && tag_body[i] != '=' &&
               tag_body[i] != '/') {
            ++i;
        }
        std::string attr = lower(tag_body.substr(start, i - start));
        while (i < tag_body.size() && util::is_ascii_space(tag_body[i])) ++i;
        if (i < tag_body.size() && tag_body[i] == '=') {
            ++i;
            while (i < tag_body.size() && util::is_ascii_space(tag_body[i])) ++i;
            if (i < tag_body.size() && (tag_body[i] == '"' || tag_body[i] == '\'')) {
                char quote = tag_body[i++];
                while (i < tag_body.size() && tag_body[i] != quote) ++i;
                if (i < tag_body.size()) ++i;
            } else {
                while (i < tag_body.size() && !util::is_ascii_space(tag_body[i])) ++i;
            }
        }
        if (attr == name) return true;
        if (i == start) ++i;  // no progress on a stray character
    }
    return false;
}

// Finds the end of an opening tag, skipping quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The "'sha256-<base64>'" source expression of each inline script of a page.
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> hashes;
    const std::string text = lower(html);
    std::size_t pos = 0;
    while (true) {
        std::size_t comment = text.find("<!--", pos);
        std::size_t open = text.find("<script", pos);
        if (open == std::string::npos) break;
        if (comment != std::string::npos && comment < open) {
            std::size_t close = text.find("-->", comment + 4);
            if (close == std::string::npos) break;
            pos = close + 3;
            continue;
        }
        std::size_t name_end = open + 7;
        if (name_end < text.size() && !util::is_ascii_space(text[name_end]) &&
            text[name_end] != '>' && text[name_end] != '/') {
            pos = name_end;  // e.g. "<scripts>", another element
            continue;
        }
        std::size_t end = tag_end(html, name_end);
        if (end == std::string::npos) break;
        std::size_t body_start = end + 1;
        std::size_t close = text.find("</script", body_start);
        if (close == std::string::npos) throw std::runtime_error("unclosed <script> element");
        std::string_view attrs(html.data() + name_end, end - name_end);
        if (!has_attribute(attrs, "src")) {
            auto digest = quillmorne::util::sha256(
                std::string_view(html.data() + body_start, close - body_start));
            std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
            hashes.push_back("'sha256-" + quillmorne::util::base64_encode(raw) + "'");
        }
        pos = close + 8;
    }
    return hashes;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x,", static_cast<unsigned char>(bytes[i]));
        out << buf << ((i % 16 == 15) ? "\n" : "");
    }
}

void write_output(const fs::path& target, const std::vector<Entry>& entries,
                  const std::set<std::string>& hashes, const std::vector<std::string>& pages) {
    std::ostringstream out;
    out << "// Generated by tools/embed_assets from the pages folder. Do not edit.\n"
           "#include \"assets/generated.h\"\n\n"
           "namespace quillmorne::assets::generated {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].path << "\n";
        out << "const std::uint8_t kData" << i << "[] = {\n";
        write_bytes(out, entries[i].brotli);
        out << "};\n\n";
    }
    out << "const EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {" << cpp_string(entries[i].path) << ", {kData" << i << ", sizeof kData" << i
            << "}, " << cpp_string(entries[i].mime) << ", " << entries[i].bytes.size() << "},\n";
    }
    out << "};\n\n";
    if (!hashes.empty()) {
        out << "const std::string_view kScriptHashes[] = {\n";
        for (const auto& h : hashes) out << "    " << cpp_string(h) << ",\n";
        out << "};\n\n";
    }
    if (!pages.empty()) {
        out << "const std::string_view kPages[] = {\n";
        for (const auto& p : pages) out << "    " << cpp_string(p) << ",\n";
        out << "};\n\n";
    }
    out << "}  // namespace\n\n"
           "std::span<const EmbeddedFile> files() { return kFiles; }\n";
    out << "std::span<const std::string_view> script_hashes() { return "
        << (hashes.empty() ? "{}" : "kScriptHashes") << "; }\n";
    out << "std::span<const std::string_view> pages() { return "
        << (pages.empty() ? "{}" : "kPages") << "; }\n\n"
        << "}  // namespace quillmorne::assets::generated\n";

    // Write beside the target and rename, so an interrupted run leaves no half file.
    fs::path temp = target;
    temp += ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <pages-dir> <output.cpp>\n";
        return 1;
    }
    try {
        const fs::path root = argv[1];
        if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
        std::vector<fs::path> files;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (!item.is_regular_file()) continue;
            auto rel = fs::relative(item.path(), root);
            bool hidden = false;
            for (const auto& part : rel) hidden = hidden || part.string().starts_with(".");
            if (!hidden) files.push_back(rel);
        }
        if (files.empty()) throw std::runtime_error("no files under " + root.string());
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return a.generic_string() < b.generic_string();
        });

        std::vector<Entry> entries;
        std::set<std::string> hashes;
        std::vector<std::string> pages;
        for (const auto& rel : files) {
            Entry e;
            e.path = rel.generic_string();
            e.path.insert(e.path.begin(), '/');
            e.mime = mime_type(rel);
            e.bytes = read_file(root / rel);
            e.brotli = compress(e.bytes, is_text(e.mime));
            verify(e);
            if (e.mime == "text/html") {
                pages.push_back(e.path);
                for (auto& h : inline_script_hashes(e.bytes)) hashes.insert(std::move(h));
            }
            entries.push_back(std::move(e));
        }
        write_output(argv[2], entries, hashes, pages);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
