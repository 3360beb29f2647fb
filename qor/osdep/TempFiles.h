// The temporary file that moveFile stages its copy in: created like createTempFile, but held
// open with the directory it was made in, so that it is written, checked and renamed without
// its name being looked up again. Not part of the public interface.
#pragma once

#include "qor/StringBase.h"
#include "qor/osdep/DurableClose.h"
#include "qor/osdep/UniqueDescriptor.h"

namespace vyn::qor::osdep::detail {

struct TempFile {
    WString path;
    // The directory the file was made in, and the file's name there.
    UniqueDescriptor directory;
    String name;
    // Open for writing.
    DurableDescriptor file{-1};
};

// createTempFile(prefix, directory), open; the same exceptions.
[[nodiscard]] TempFile createOpenTempFile(const WString& prefix, const WString& directory);

} // namespace vyn::qor::osdep::detail
