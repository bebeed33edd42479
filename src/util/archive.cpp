/*
 * Fills a table of libarchive function pointers at run time, so the calling code goes through the
 * table instead of linking the library. The first libarchive() call runs load_libarchive(), which
 * hands load_api() the names to look up; later calls return the stored result. Callers must test
 * that Result before using a pointer from it.
 */
#include "util/archive.h"

namespace quillmorne::util {

namespace detail {

Result<ArchiveApi> load_libarchive(const std::string& soname) {
    ArchiveApi api;
    // Each row ties an exported symbol name to the field that receives its address. The name is
    // plain text, so the compiler cannot tell when it belongs to a different function than the
    // field's type; a new entry point needs both a field in ArchiveApi and a row here.
    return load_api(api, soname,
                    {{"archive_read_new", api.read_new},
                     {"archive_read_free", api.read_free},
                     {"archive_read_support_filter_gzip", api.read_support_filter_gzip},
                     {"archive_read_support_format_tar", api.read_support_format_tar},
                     {"archive_read_open_memory", api.read_open_memory},
                     {"archive_read_next_header", api.read_next_header},
                     {"archive_read_data_block", api.read_data_block},
                     {"archive_write_disk_new", api.write_disk_new},
                     {"archive_write_disk_set_options", api.write_disk_set_options},
                     {"archive_write_header", api.write_header},
                     {"archive_write_data_block", api.write_data_block},
                     {"archive_write_finish_entry", api.write_finish_entry},
                     {"archive_write_close", api.write_close},
                     {"archive_write_free", api.write_free},
                     {"archive_error_string", api.error_string},
                     {"archive_entry_pathname", api.entry_pathname},
                     {"archive_entry_set_pathname", api.entry_set_pathname},
                     {"archive_entry_filetype", api.entry_filetype},
                     {"archive_entry_hardlink", api.entry_hardlink},
                     {"archive_entry_set_hardlink", api.entry_set_hardlink},
                     {"archive_entry_symlink", api.entry_symlink},
                     {"archive_entry_size_is_set", api.entry_size_is_set},
                     {"archive_entry_size", api.entry_size},
                     {"archive_entry_perm", api.entry_perm},
                     {"archive_entry_set_perm", api.entry_set_perm}});
}

}  // namespace detail

const Result<ArchiveApi>& libarchive() {
    // Initialisation of a local static is thread-safe in C++, so concurrent first callers wait for
    // one load. A failure is stored like a success: later calls get the same error without another
    // attempt.
    static const Result<ArchiveApi> loaded = detail::load_libarchive("libarchive.so.13");
    return loaded;
}

}  // namespace quillmorne::util
