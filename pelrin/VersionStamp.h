// The executable's version information: nine "nVYNVersion_<Key>=<Value>" strings in
// read-only data, for whoever inspects the file. The tool itself never reads them.
#pragma once

namespace vyn::pelrin {

// The table of the nine stamp strings in their fixed order, followed by a null entry.
[[nodiscard]] const char* const* versionStampTable() noexcept;

} // namespace vyn::pelrin
