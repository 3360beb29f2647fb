// The exported entry points. They are called from another program, so no exception may
// leave them: every failure becomes one line on standard error and the result 0.
#include "vynsslinit/vynsslinit.h"

#include "vynsslinit/Failure.h"
#include "vynsslinit/Initialise.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr char kPrefix[] = "vynsslinit: ";

// One writev, so the line is not torn apart by the caller's own output; needs no memory.
void reportFailure(const char* text) noexcept {
    char newline[] = "\n";
    iovec parts[] = {{const_cast<char*>(kPrefix), sizeof kPrefix - 1},
                     {const_cast<char*>(text), std::strlen(text)},
                     {newline, 1}};
    while (::writev(STDERR_FILENO, parts, 3) < 0 && errno == EINTR) {
    }
}

} // namespace

int VYNSSLINIT_Init() {
    // A queue left by the caller's own use of OpenSSL must not be taken for this run's cause.
    ERR_clear_error();
    int result = 0;
    try {
        vyn::sslinit::initialise();
        result = 1;
    } catch (const vyn::sslinit::Failure& failure) {
        reportFailure(failure.what());
    } catch (const std::bad_alloc&) {
        reportFailure("out of memory");
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
    } catch (...) {
        reportFailure("unexpected failure");
    }
    ERR_clear_error();
    return result;
}

void VYNSSLINIT_Uninit() {
    // Safe with or without an earlier Init; OpenSSL sets the state up again if it is used.
    OPENSSL_thread_stop();
}
