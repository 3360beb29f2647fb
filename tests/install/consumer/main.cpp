// Built against the installed headers and library only, once through the CMake package and
// once through pkg-config. Prints "qor consumer: ok" and exits 0 when the library behaves.
#include "qor/qor.h"

#include <cstdio>
#include <cstring>

namespace {

bool overflowThrowsWithItsLocation() {
    try {
        static_cast<void>(vyn::qor::SafeInteger(0xFFFFFFFFu) + 1u);
    } catch (const vyn::qor::exception::OutOfRange& error) {
        return std::strcmp(error.what(), "Out of range") == 0 && error.line() == 125 &&
               std::strcmp(error.file(), "qor/SafeInteger") == 0;
    }
    return false;
}

} // namespace

int main() {
    const bool sums = (vyn::qor::SafeInteger(40) + 2u).value() == 42u;
    // A conversion through iconv and a path function, from the installed library.
    const vyn::qor::String narrow(
        vyn::qor::osdep::joinPath(vyn::qor::WString(L"/usr"), vyn::qor::WString(L"lib")));
    const bool converts = std::strcmp(narrow.data(), "/usr/lib") == 0;
    if (!sums || !converts || !overflowThrowsWithItsLocation()) {
        std::puts("qor consumer: wrong result");
        return 1;
    }
    std::puts("qor consumer: ok");
    return 0;
}
