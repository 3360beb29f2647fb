// Composing the texts of the initialiser's failures.
#include "vynsslinit/Failure.h"

#include <system_error>

namespace vyn::sslinit {

void fail(const std::string& text) {
    throw Failure(text);
}

void failWithError(const std::string& what, const std::string& path, int error) {
    // The generic category's message is thread-safe, unlike strerror.
    fail(what + " " + printable(path) + ": " + std::generic_category().message(error));
}

std::string printable(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7F) {
            c = '?';
        }
    }
    return result;
}

} // namespace vyn::sslinit
