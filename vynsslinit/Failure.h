// The single way the initialiser fails: a Failure whose text is the line the entry point
// writes on standard error (without the library's prefix and the newline). Everything below
// the entry points throws it; only the entry points catch.
#pragma once

#include <stdexcept>
#include <string>

namespace vyn::sslinit {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws Failure with `text`.
[[noreturn]] void fail(const std::string& text);

// Throws Failure with "<what> <path>: <the text of error number `error`>".
[[noreturn]] void failWithError(const std::string& what, const std::string& path, int error);

// `text` with every control character replaced by '?', so that a name taken from the
// environment or the file system can never break the one-line report apart.
[[nodiscard]] std::string printable(const std::string& text);

} // namespace vyn::sslinit
