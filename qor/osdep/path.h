// Path names and the file-system operations on them. The only separator is "/".
//
// The first group (joining, splitting, the working and temporary directories and the two
// file-type tests) never throws on its own account; only allocation (std::bad_alloc) and size
// overflow (exception::OutOfRange) of the strings built can fail, and operating-system failures
// become false or the empty string. Apart from the directory queries and the tests these are pure
// string functions: they never consult the file system, resolve "." or "..", or collapse
// separator runs except where stated.
//
// The second group (from isRegularFile on) reports every failure as an exception whose
// recorded location is a fixed line of "qor/osdep/path", given at each declaration;
// osdep::PosixError carries the errno of the call that failed. These operations insist on absolute
// paths except where stated. A path reaches a system call only through the exact conversion to the
// locale's character set: a path that the locale cannot represent exactly, or that holds an
// embedded NUL, is refused as an exception::InvalidArgument at the operation's own argument check
// (the tests answer false) instead of being acted on as some other file. A call interrupted by a
// signal (EINTR) is repeated without limit (retryOnInterrupt), except chdir and the single read and
// write calls of a copy.
//
// Where an operation takes several steps on what a path names (creating a directory path, a
// move across file systems, temporary files, removing and copying trees), the later steps go
// through a descriptor of what the first one found (the directory a file or directory is made
// in, the file being written, the parent a tree is removed from), so another process that
// swaps a component for a link meanwhile can neither redirect a write nor have something
// outside the operation's own files changed or removed.
//
// The operations are built in PathNames.cpp (path names, the working directory and the
// lexical operations), FileSystem.cpp (single files), Directories.cpp (single directories),
// SymbolicLinks.cpp, DirectoryTree.cpp (whole trees) and TempFiles.cpp (temporary files); all
// record "qor/osdep/path", whose line numbers are written down once, in RecordedLines.h.
#pragma once

#include "qor/StringBase.h"
#include "qor/osdep/WStringList.h"

#include <cstdint>

namespace vyn::qor::osdep {

[[nodiscard]] constexpr wchar_t separator() noexcept {
    return L'/';
}
[[nodiscard]] constexpr bool isSeparator(wchar_t element) noexcept {
    return element == separator();
}

// True when the first element is "/"; the empty path is relative.
[[nodiscard]] bool isAbsolute(const WString& path) noexcept;

// `second` when it is absolute or `first` is empty; otherwise `first` and `second` with
// exactly one "/" put between them unless `first` already ends in one. An empty `second`
// gives `first` followed by "/".
[[nodiscard]] WString joinPath(const WString& first, const WString& second);
[[nodiscard]] String joinPath(const String& first, const String& second);

// Everything before the separator run that precedes the file part, so the result ends in a
// separator only when it is the path's leading run itself ("/", "//"): "a//b" gives "a",
// "/a" gives "/", "a" gives "". A path of separators only (or empty) comes back unchanged.
[[nodiscard]] WString directoryPart(const WString& path);
// The elements after the last "/": the whole path when there is none, empty when the path
// ends in "/".
[[nodiscard]] WString filePart(const WString& path);

// The working directory; empty when the platform cannot report it. Bytes the locale's
// character set does not define become '?'.
[[nodiscard]] WString currentDirectory();
// The working directory for "."; otherwise joinPath(currentDirectory(), path), so an absolute
// path is returned unchanged and nothing is resolved ("./x" gives cwd + "/./x").
[[nodiscard]] WString absolutePath(const WString& path);
// The value of "TMPDIR" when set (even to the empty string), otherwise "/tmp"; not checked.
[[nodiscard]] WString tempDirectory();

// True when the absolute path `text` names a directory, following symbolic links. False for a
// relative or null text, for every failure of stat (EINTR is retried) and for a name that the
// locale's character set cannot represent exactly.
[[nodiscard]] bool isDirectory(const wchar_t* text);
// True when the absolute path `text` is itself a symbolic link (lstat). False as for
// isDirectory.
[[nodiscard]] bool isSymbolicLink(const wchar_t* text);
// The narrow form takes any path, relative ones included, exactly as given.
[[nodiscard]] bool isSymbolicLink(const char* text);

// True when the absolute path names a regular file, following symbolic links; false when it
// does not exist (ENOENT). Throws exception::InvalidArgument (1124) for a relative or refused path
// and osdep::PosixError (1170) for any other failure of stat (ENOTDIR, EACCES, ELOOP, ...).
[[nodiscard]] bool isRegularFile(const WString& path);

// Copies the bytes of `source` into `destination` (both absolute), which is created with
// permissions 0600 (before the umask) when missing; the source's permissions, owner and times
// are not copied. An existing regular destination is overwritten (truncated first) only when
// `overwrite` is true; without it the destination is created exclusively, so a file (or link)
// that another process puts there meanwhile is left as it is and the call throws
// exception::FileAlreadyExists. Recognises the same file by device and inode (through ".", "..",
// repeated separators, symbolic or hard links): a self-copy never changes the file; it does
// nothing with `overwrite` and throws exception::FileAlreadyExists otherwise. The bytes move within
// the kernel (copy_file_range) where it will, otherwise by read and write. Throws
// exception::InvalidArgument (1251) for a relative or refused path; exception::FileAlreadyExists
// (1254) for an existing destination without `overwrite` (a directory there fails to open instead);
// osdep::PosixError from isRegularFile (1170) or from opening either file (250 of
// "qor/osdep/BinaryFile", e.g. ENOENT for a missing directory, EISDIR for a directory) or from
// truncating the destination (501 of "qor/osdep/BinaryFile"); exception::FileWriteFailed (1290)
// when a write stores fewer bytes than read (an interrupted or short write included) and when
// the durable close of the destination reports a failed flush, as copyDirectory and moveFile
// do; exception::FileReadFailed (1293) when a read fails. A failed copy leaves what was
// written of the destination.
void copyFile(const WString& source, const WString& destination, bool overwrite);

// Moves the file: one rename when both paths are on the same file system. Across file systems
// the bytes are copied to a new file created exclusively in the destination's directory and
// written through the descriptor that created it (never reopened by name, so a link put in its
// place is never written through), which is then renamed over the destination, and the source
// is removed last. The moved file then has permissions 0600 (before the umask). A failure at
// any step leaves the source under its name and the destination as it was: a failed copy, a
// source that cannot be removed, a destination that cannot be replaced and a staging name that
// no longer holds the file written (ENOENT) alike.
// Throws exception::InvalidArgument (1384) for a relative or refused path; osdep::PosixError (1424)
// when rename fails other than with EXDEV, or cannot replace the destination; across file systems
// those of createTempFile (with the destination's directory) and copyFile,
// exception::FileWriteFailed (1290) when the durable close of the copy reports a failed flush, and
// osdep::PosixError (1221) when the source cannot be removed.
void moveFile(const WString& source, const WString& destination);

// Removes the file or symbolic link `path` (unlink; never a directory). With `ignoreErrors`
// nothing is reported and a relative or refused path does nothing; otherwise such a path
// throws exception::InvalidArgument (1188) and a failing unlink osdep::PosixError (1221).
void removeFile(const wchar_t* path, bool ignoreErrors);
void removeFile(const WString& path, bool ignoreErrors);

// Creates the directories of the absolute `path` that are missing, shortest first. Only the
// part up to the last "/" is created: "/a/b/c" creates "/a" and "/a/b" (c is taken to be a
// file name), "/a/b/" also "/a/b". The path is resolved once, a component at a time relative to
// the one before it (an existing component may be a link to a directory); each missing one is
// made with makeDirectoryWithExactModeAt when `permissions` are given (exactly those, whatever
// the umask), otherwise with mkdirat and 0700 less the umask. Directories created before a
// failure stay.
// Throws exception::InvalidArgument (728) for a relative or refused path;
// exception::ObjectAlreadyExists (608) when a prefix exists but is no directory (EEXIST);
// exception::AccessDenied for the prefix when its creation fails with ENOENT (610) or any other
// error (617).
void createDirectoryPath(const wchar_t* path);
void createDirectoryPath(const wchar_t* path, std::uint32_t permissions);

// makeDirectoryWithExactModeAt for the narrow `name` taken from the working directory, the new
// directory's descriptor closed again: 0, or -1 with its errno.
[[nodiscard]] int makeDirectoryWithExactMode(const char* name, std::uint32_t mode) noexcept;

// As makeDirectoryWithExactMode, for the entry `name` of the open directory `directory`
// (mkdirat, mode 0700 less the umask at first), without resolving the name again after it was
// made: the new directory is opened with O_PATH | O_DIRECTORY | O_NOFOLLOW (which needs no
// permission on it, whatever the umask took away), checked to be a directory of the caller's,
// and its mode set on that very inode (chmod of its /proc/self/fd entry), so a neighbour that
// swaps it for a link meanwhile changes the mode of nothing else. The descriptor of the new
// directory (close-on-exec, the caller's to close): open for reading when `mode` lets the
// owner read, otherwise the O_PATH one, which serves the *at calls but not fsync or flock.
// Or -1 with errno: mkdirat's, chmod's or the open's; ELOOP or ENOTDIR when a link or other
// file stands at the name by the time it is opened; EEXIST when the directory opened there is
// not the caller's (which is left as it is). A directory that cannot be opened, checked or
// given its mode is removed again. All calls are repeated after EINTR; /proc must be mounted.
[[nodiscard]] int makeDirectoryWithExactModeAt(int directory, const char* name,
                                               std::uint32_t mode) noexcept;

// Removes the empty directory `path`; a symbolic link to a directory (trailing separators
// ignored) is removed itself, never what it points to.
// Throws exception::NonexistentException (1061) when isDirectory(path) is false (also for relative
// and refused paths), exception::AccessDenied (635) for the path when rmdir fails (not empty, no
// permission, busy), and those of removeFile for a link.
void removeDirectory(const wchar_t* path);

// Removes the directory tree `path`: every entry, hidden ones included, then the directory.
// Entries are taken in the order file finding lists them, so what a failure part-way leaves is
// known. A symbolic link (the tree itself given with trailing separators included) is removed,
// never followed, so nothing outside the tree is touched whatever its links point to; glob
// characters in the path are taken literally. Only `path` itself is resolved by name, once:
// its parent is opened when the removal starts, and below it the walk goes by directory
// descriptor, so another process that swaps a directory of the tree, or one above it, for a
// link while the removal runs gets the link removed, never entered, and nothing outside the
// tree is ever removed. The emptied top is removed from that parent only while its name there
// still holds it. Trees of any depth are removed, in time linear in their entries. Stops at
// the first failure, leaving what was removed removed.
// Throws exception::NonexistentException (1079) when isDirectory(path) is false (relative and
// refused paths included); exception::InvalidArgument (1091) when the path's last component is "."
// or "..", which would name the directory behind a link, or its parent, instead of the link, and
// for the root, which no removal can take; exception::AccessDenied (635) for the path when the
// emptied directory cannot be removed or its name no longer holds it; osdep::PosixError (417 of
// "qor/osdep/FindFiles") for a directory that cannot be opened or read (nothing in it is then
// touched), or one moved out of the tree while it was emptied; and those of removeFile and
// removeDirectory.
void removeDirectoryTree(const wchar_t* path);

// Copies the directory tree `source` into `destination`: the regular files whose names do not
// begin with "." are copied, subdirectories recursively, in the order file finding lists them.
// A new file gets permissions 0600; an existing regular file of the caller's that no other
// name shares is truncated and rewritten in place, keeping its mode and owner; anything else
// at the name (a link, a file shared through a hard link, another account's file, a FIFO) is
// removed first and a new file created. Directories the caller may not read (EACCES) or that
// are gone meanwhile are skipped, and so are names the locale cannot represent and what is no
// regular file (FIFOs, devices, sockets: never opened to wait or read). Links in the source
// are followed (a dangling or looping one fails its copy); a symbolic link already at a name
// in the destination is replaced, never written through. The destination directory is
// created (mode 0700) when missing only if its path ends in "/" (createDirectoryPath). Glob
// characters in the source are taken literally. A destination that is the source itself
// (however spelt) is left as it is: every target is its own entry.
// Only the two paths given are resolved by name: below them both trees are walked by
// directory descriptor, directories and files are made relative to their open destination
// directory (files exclusively, never through a link), so another process that swaps a
// directory of either tree for a link meanwhile can neither have a file outside the
// destination written nor have anything but the source's own files copied. Trees of any
// depth, reached through links or not, are copied with a bounded number of descriptors, in
// time linear in their entries. Stops at the first failure, leaving what was copied.
// Throws exception::InvalidArgument (1300) for a relative or refused path, for a destination that
// lies inside the source (also through links or "..", at any depth), and for a link inside the
// source that leads back to a directory being copied or to one holding the destination (a
// loop); exception::NonexistentException (1303) when isDirectory(source) is false;
// osdep::PosixError (417 of "qor/osdep/FindFiles") when a directory is moved out of either tree
// while it is copied or cannot be opened or listed for another reason than permission (EMFILE,
// ENFILE, ENOMEM, ...); exception::FileWriteFailed (1290) when the durable close of a copied file
// reports a failed flush; and those of createDirectoryPath, removeFile and copyFile.
void copyDirectory(const WString& source, const WString& destination);

// Creates a symbolic link at `linkPath` holding `target` exactly as given; neither path needs
// to be absolute (a relative linkPath is taken from the working directory).
// Throws exception::InvalidArgument (933) for a refused path and osdep::PosixError (933) when
// symlink fails.
void createSymbolicLink(const WString& linkPath, const WString& target);

// The text stored in the symbolic link `path`, as stored (a relative link stays relative);
// links whose size the file system does not report (those under /proc) are read in full.
// Throws exception::InvalidArgument (1020) for a relative or refused path or one that is no
// symbolic link; osdep::PosixError (1026) when lstat fails, (1032) when readlink fails or with
// EILSEQ when the text cannot be represented exactly as a WString.
[[nodiscard]] WString readSymbolicLink(const WString& path);

// A name for a temporary file: `directory` (tempDirectory() when empty) joined with `prefix`
// and six random letters and digits, which named nothing when it was chosen. No file is
// created, so another process may take the name before the caller does: open it only with
// exclusive creation (O_CREAT | O_EXCL), or use createTempFile, which has no such race.
// Throws exception::InvalidArgument (1449) for an empty or refused prefix or one holding "/",
// exception::InvalidArgument (1453) for a relative or refused directory (TMPDIR's too),
// exception::NonexistentException (1455) when it is no directory (ENOENT, ENOTDIR, ELOOP),
// osdep::PosixError (1484) when it cannot be opened for another reason (EACCES, EMFILE, ENFILE,
// ENOMEM, ...) or no free name is found.
[[nodiscard]] WString makeTempFileName(const WString& prefix, const WString& directory);
// As makeTempFileName, but the file is created, empty, exclusively and with permissions 0600,
// so the name is the caller's; osdep::PosixError (1484) also when the creation fails.
[[nodiscard]] WString createTempFile(const WString& prefix, const WString& directory);

// Makes `path` the process's working directory (one chdir, not repeated on EINTR; a relative
// path is taken from the current one) and returns the previous one (currentDirectory()).
// Throws exception::InvalidArgument (230) for a refused path and osdep::PosixError (230) when chdir
// fails; the working directory is then unchanged.
WString changeDirectory(const WString& path);

// Resolves "." and ".." lexically; the file system is not consulted. Empty for a relative
// path, for a path that climbs above the root and for one with a "..." component. A path
// without any "." comes back unchanged; otherwise empty components (repeated separators) stay
// except where ".." climbs over them, and the result ends in "/" exactly when the path did.
[[nodiscard]] WString normalizePath(const WString& path);

// Appends "/" unless the path already ends in one. Throws exception::InvalidArgument (593) for the
// empty path.
void ensureTrailingSeparator(WString& path);

} // namespace vyn::qor::osdep
