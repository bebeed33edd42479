#pragma once
// A shared library loaded at run time, for facilities that most runs never
// use (the HTTP client, the desktop's secret store): the program starts
// without mapping them, and a missing library becomes an error value of the
// feature that wanted it instead of a program that cannot start.
//
// Threads: open() and symbol() may be called from any thread. A library is
// never unmapped (RTLD_NODELETE): function pointers taken from it stay valid
// for the whole run, even after its owner has gone.

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmorne::util {

class SharedLibrary {
  public:
    // Loads `soname` (a name the dynamic loader searches for, such as
    // "libcurl.so.4") with every symbol bound now. Error: the loader's text.
    static Result<SharedLibrary> open(const std::string& soname);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address of `name` in the library or in the libraries it needs.
    Result<void*> symbol(const std::string& name) const;

    // Sets `out` to the function `name`; the error names what is missing.
    // The caller states the function's type through `out`.
    template <class Fn>
    Status bind(Fn*& out, const std::string& name) const {
        auto address = symbol(name);
        if (!address) return make_error(address.error());
        out = reinterpret_cast<Fn*>(*address);
        return {};
    }

    const std::string& name() const { return name_; }

  private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace quillmorne::util
