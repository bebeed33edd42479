#include "util/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace quillmorne::util {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname,
                                          std::initializer_list<LibrarySymbol> symbols) {
    if (soname.empty() || soname.find('\0') != std::string::npos)
        return make_error("invalid library name");
    // Local: its symbols must not take the place of the program's own.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return make_error(why != nullptr ? why : "cannot load " + soname);
    }
    SharedLibrary library(handle, soname);
    for (const auto& s : symbols) {
        auto address = library.symbol(s.name);
        if (!address) return make_error(address.error());
        s.set(s.out, *address);
    }
    return library;
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    // Drops the reference only: RTLD_NODELETE keeps the code mapped.
    if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const std::string& name) const {
    if (handle_ == nullptr) return make_error("no library");
    ::dlerror();  // a null address can be a real value: ask the error state
    void* address = ::dlsym(handle_, name.c_str());
    if (const char* why = ::dlerror(); why != nullptr) return make_error(why);
    if (address == nullptr) return make_error(name + " is null in " + name_);
    return address;
}

}  // namespace quillmorne::util
