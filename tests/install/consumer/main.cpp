// Built against the installed headers and library only, once through the CMake package and
// once through pkg-config. Prints "qor consumer: ok" and exits 0 when the library behaves.
#include "qor/Exception.h"
#include "qor/SafeInteger.h"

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
    if (!sums || !overflowThrowsWithItsLocation()) {
        std::puts("qor consumer: wrong result");
        return 1;
    }
    std::puts("qor consumer: ok");
    return 0;
}
