#pragma once
// A shared library loaded at run time, for facilities that most runs never
// use (the HTTP client, the desktop's secret store): the program starts
// without mapping them, and a missing library becomes an error value of the
// feature that wanted it instead of a program that cannot start.
//
// Threads: open() and symbol() may be called from any thread. A library is
// never unmapped (RTLD_NODELETE): function pointers taken from it stay valid
// for the whole run, even after its owner has gone.

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmorne::util {

// A function to look up and the pointer that takes its address: the
// pointer's type states the function's.
struct LibrarySymbol {
    template <class Fn>
    LibrarySymbol(const char* name, Fn*& out)
        : name(name), out(&out), set([](void* slot, void* address) {
              *static_cast<Fn**>(slot) = reinterpret_cast<Fn*>(address);
          }) {}
    const char* name;
    void* out;
    void (*set)(void* slot, void* address);
};

class SharedLibrary {
  public:
    // Loads `soname` (a name the dynamic loader searches for, such as
    // "libcurl.so.4") with every symbol bound now, and sets each of `symbols`
    // in order. Error: the loader's text or the first missing symbol's (the
    // pointers before it are set then: they belong to a table the caller drops).
    static Result<SharedLibrary> open(const std::string& soname,
                                      std::initializer_list<LibrarySymbol> symbols = {});

    // No library: every symbol is missing. A table of functions starts so.
    SharedLibrary() = default;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address of `name` in the library or in the libraries it needs.
    Result<void*> symbol(const std::string& name) const;

    const std::string& name() const { return name_; }

  private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_ = nullptr;
    std::string name_;
};

// Loads `soname` for `api`, a table of its functions with a `library` member
// that holds it: sets each of `symbols` (pointers of `api`) and moves `api`,
// library and all, into the result. Error: as SharedLibrary::open.
template <class Api>
Result<Api> load_api(Api& api, const std::string& soname,
                     std::initializer_list<LibrarySymbol> symbols) {
    auto library = SharedLibrary::open(soname, symbols);
    if (!library) return make_error(library.error());
    api.library = std::move(*library);
    return std::move(api);
}

}  // namespace quillmorne::util
