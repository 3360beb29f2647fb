// One path operation run from its arguments, for the tests that watch or slow down its system
// calls under strace:
//   path_driver mkdirs PATH MODE           createDirectoryPath(PATH, MODE), MODE in octal
//   path_driver copy SOURCE DESTINATION    copyDirectory(SOURCE, DESTINATION)
//   path_driver move SOURCE DESTINATION    moveFile(SOURCE, DESTINATION)
// Paths are ASCII. Exit status 0 on success; 1, with the exception's line on standard error,
// when the operation throws; 2 for arguments it does not know.
#include "qor/Exception.h"
#include "qor/osdep/path.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

[[nodiscard]] vyn::qor::WString wide(const char* text) {
    vyn::qor::WString result;
    for (const char* at = text; *at != '\0'; ++at) {
        result.append(static_cast<wchar_t>(static_cast<unsigned char>(*at)));
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "mkdirs") == 0) {
            const auto mode = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 8));
            vyn::qor::osdep::createDirectoryPath(wide(argv[2]).data(), mode);
        } else if (std::strcmp(argv[1], "copy") == 0) {
            vyn::qor::osdep::copyDirectory(wide(argv[2]), wide(argv[3]));
        } else if (std::strcmp(argv[1], "move") == 0) {
            vyn::qor::osdep::moveFile(wide(argv[2]), wide(argv[3]));
        } else {
            return 2;
        }
    } catch (const vyn::qor::exception::Exception& error) {
        std::fprintf(stderr, "line %d\n", static_cast<int>(error.line()));
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
