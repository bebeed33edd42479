#pragma once
// libarchive, loaded at its first use (unpacking an update): it brings a
// dozen libraries along (XML, ICU, compressors, ACLs), which a start does not
// need. A missing library is an error value of the feature that wanted it.
//
// The declarations of <archive.h> stay visible for the constants and types;
// call the functions through the table only (the program does not link
// libarchive, so a direct call does not link either).
//
// Threads: libarchive() may be called from any thread; the library is loaded
// once, by the first caller.

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "util/result.h"
#include "util/shared_library.h"

namespace quillmorne::util {

// The entry points the program uses, typed as libarchive declares them.
struct ArchiveApi {
    SharedLibrary library;
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_open_memory) read_open_memory = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_write_disk_new) write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_data_block) write_data_block = nullptr;
    decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
};

// The loaded library, or why it cannot be had.
const Result<ArchiveApi>& libarchive();

namespace detail {
// Loads `soname`; libarchive() calls this once with libarchive's name.
Result<ArchiveApi> load_libarchive(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::util
