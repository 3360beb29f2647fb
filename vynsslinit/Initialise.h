// What VYNSSLINIT_Init does, with failures as exceptions: keep the stored pair when it is
// still good, otherwise replace it, with runs serialised by the directory's lock.
#pragma once

namespace vyn::sslinit {

// The file names of the pair and of the lock inside the directory.
inline constexpr char kKeyFileName[] = "key.pem";
inline constexpr char kCertificateFileName[] = "cert.pem";

// Makes sure the directory of the settings holds a usable key ("key.pem", mode 0600) and
// certificate ("cert.pem", mode 0644), usable as Credentials.h's pairIsUsable judges it. The
// directory is opened once, and every later step goes through its descriptor. A pair that is
// kept is not written at all, and the directory is not changed either. Throws Failure for every
// failure it can name (a setting, a symbolic link at either path, the file system, OpenSSL),
// std::bad_alloc when memory runs out; whatever has happened, each final name holds either its old
// file or a new one in full.
void initialise();

} // namespace vyn::sslinit
