#include "util/archive.h"

namespace quillmorne::util {

namespace detail {

Result<ArchiveApi> load_libarchive(const std::string& soname) {
    auto library = SharedLibrary::open(soname);
    if (!library) return make_error(library.error());
    ArchiveApi api{std::move(*library)};
    const SharedLibrary& lib = api.library;
    for (auto status : {
             lib.bind(api.read_new, "archive_read_new"),
             lib.bind(api.read_free, "archive_read_free"),
             lib.bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip"),
             lib.bind(api.read_support_format_tar, "archive_read_support_format_tar"),
             lib.bind(api.read_open_memory, "archive_read_open_memory"),
             lib.bind(api.read_next_header, "archive_read_next_header"),
             lib.bind(api.read_data_block, "archive_read_data_block"),
             lib.bind(api.write_disk_new, "archive_write_disk_new"),
             lib.bind(api.write_disk_set_options, "archive_write_disk_set_options"),
             lib.bind(api.write_header, "archive_write_header"),
             lib.bind(api.write_data_block, "archive_write_data_block"),
             lib.bind(api.write_finish_entry, "archive_write_finish_entry"),
             lib.bind(api.write_close, "archive_write_close"),
             lib.bind(api.write_free, "archive_write_free"),
             lib.bind(api.error_string, "archive_error_string"),
             lib.bind(api.entry_pathname, "archive_entry_pathname"),
             lib.bind(api.entry_set_pathname, "archive_entry_set_pathname"),
             lib.bind(api.entry_filetype, "archive_entry_filetype"),
             lib.bind(api.entry_hardlink, "archive_entry_hardlink"),
             lib.bind(api.entry_set_hardlink, "archive_entry_set_hardlink"),
             lib.bind(api.entry_symlink, "archive_entry_symlink"),
             lib.bind(api.entry_size_is_set, "archive_entry_size_is_set"),
             lib.bind(api.entry_size, "archive_entry_size"),
             lib.bind(api.entry_perm, "archive_entry_perm"),
             lib.bind(api.entry_set_perm, "archive_entry_set_perm"),
         }) {
        if (!status) return make_error(status.error());
    }
    return api;
}

}  // namespace detail

const Result<ArchiveApi>& libarchive() {
    static const Result<ArchiveApi> loaded = detail::load_libarchive("libarchive.so.13");
    return loaded;
}

}  // namespace quillmorne::util
