// The fixed line numbers that the throw sites of the file operations record, one table per
// recorded file name. Every source that throws for one of these names takes its numbers from
// here, so no number is written down twice. A new throw site gets a new constant in the table
// of the file name it records (the numbers are part of the interface: never __LINE__).
#pragma once

#include <cstdint>

namespace vyn::qor::osdep::detail {

// "qor/osdep/path": the path names, single files and directories, trees and temporary files.
namespace pathLines {
// The exception keeps the file name's address: it must outlive every throw.
inline constexpr char kFile[] = "qor/osdep/path";

inline constexpr std::int32_t kChdir = 230;
inline constexpr std::int32_t kTrailingSeparator = 593;
inline constexpr std::int32_t kCreateExists = 608;
inline constexpr std::int32_t kCreateMissing = 610;
inline constexpr std::int32_t kCreateDenied = 617;
inline constexpr std::int32_t kRmdir = 635;
inline constexpr std::int32_t kCreateArgument = 728;
inline constexpr std::int32_t kCreateEmpty = 755;
inline constexpr std::int32_t kSymlink = 933;
inline constexpr std::int32_t kReadLinkArgument = 1020;
inline constexpr std::int32_t kReadLinkStat = 1026;
inline constexpr std::int32_t kReadLink = 1032;
inline constexpr std::int32_t kRemoveDirectoryMissing = 1061;
inline constexpr std::int32_t kTreeMissing = 1079;
inline constexpr std::int32_t kTreeArgument = 1091;
inline constexpr std::int32_t kRegularFileArgument = 1124;
inline constexpr std::int32_t kRegularFileStat = 1170;
inline constexpr std::int32_t kRemoveFileArgument = 1188;
inline constexpr std::int32_t kUnlink = 1221;
inline constexpr std::int32_t kCopyArgument = 1251;
inline constexpr std::int32_t kCopyExists = 1254;
inline constexpr std::int32_t kCopyWrite = 1290;
inline constexpr std::int32_t kCopyRead = 1293;
inline constexpr std::int32_t kCopyTreeArgument = 1300;
inline constexpr std::int32_t kCopyTreeMissing = 1303;
inline constexpr std::int32_t kMoveArgument = 1384;
inline constexpr std::int32_t kRename = 1424;
inline constexpr std::int32_t kTempPrefix = 1449;
inline constexpr std::int32_t kTempDirectory = 1453;
inline constexpr std::int32_t kTempMissing = 1455;
inline constexpr std::int32_t kTempName = 1484;
} // namespace pathLines

// "qor/osdep/BinaryFile": also recorded by the copies, whose files fail to open as
// BinaryFile's do.
namespace binaryFileLines {
inline constexpr char kFile[] = "qor/osdep/BinaryFile";

inline constexpr std::int32_t kOpen = 250;
inline constexpr std::int32_t kSync = 457;
inline constexpr std::int32_t kTruncate = 501;
} // namespace binaryFileLines

// "qor/osdep/FindFiles": also recorded by the tree walks, whose directories fail to open or
// list as file finding's do.
namespace findFilesLines {
inline constexpr char kFile[] = "qor/osdep/FindFiles";

inline constexpr std::int32_t kGlob = 417;
} // namespace findFilesLines

} // namespace vyn::qor::osdep::detail
