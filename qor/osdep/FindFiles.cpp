// Wraps glob and globfree. glob's failures become PosixError (line 417 of
// "qor/osdep/FindFiles") built from the errno it leaves; no match is an empty result. The
// glob_t is owned by one object whose destructor always calls globfree.
#include "qor/osdep/FindFiles.h"

#include "qor/Exception.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/path.h"

#include <glob.h>

#include <cerrno>
#include <utility>

namespace vyn::qor::osdep {

namespace {

constexpr char kFile[] = "qor/osdep/FindFiles";
constexpr std::int32_t kLineGlob = 417;

class GlobResult {
public:
    GlobResult() noexcept = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    ~GlobResult() { ::globfree(&result_); }

    [[nodiscard]] glob_t* get() noexcept { return &result_; }

private:
    glob_t result_{};
};

// glob's error callback when unreadable directories stop the search. A directory that does
// not exist (or vanished while glob read its parent) holds no match rather than being
// unreadable; GLOB_ERR itself would stop at it too.
int stopUnlessMissing(const char*, int error) {
    return error == ENOENT ? 0 : 1;
}

[[nodiscard]] int globFlags(std::uint32_t options) noexcept {
    int flags = 0;
    if ((options & FindFiles::findHidden) != 0) {
        flags |= GLOB_PERIOD;
    }
    if ((options & FindFiles::findDirectoriesOnly) != 0) {
        flags |= GLOB_ONLYDIR | GLOB_MARK;
    }
    if ((options & detail::kUnsorted) != 0) {
        flags |= GLOB_NOSORT;
    }
    return flags;
}

[[noreturn]] void throwPosix(std::int32_t code) {
    exception::throwAt(PosixError(code), kLineGlob, kFile);
}

// The length of `path` without its trailing separators (glob's marks).
[[nodiscard]] std::uint32_t unmarkedLength(const WString& path) noexcept {
    std::uint32_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return end;
}

// "." or "..", also as glob marks them ("d/./").
[[nodiscard]] bool isDotEntry(const WString& path) noexcept {
    const std::uint32_t end = unmarkedLength(path);
    std::uint32_t start = end;
    while (start > 0 && !isSeparator(path[start - 1])) {
        --start;
    }
    const std::uint32_t length = end - start;
    return (length == 1 || length == 2) && path[start] == L'.' && path[end - 1] == L'.';
}

class Listing {
public:
    Listing(std::uint32_t options, bool stopAtUnreadable)
        : options_(options), stopAtUnreadable_(stopAtUnreadable) {}

    static void visit(void* context, const char* path, std::uint32_t count) {
        auto& listing = *static_cast<Listing*>(context);
        if (listing.matches_.capacity() == 0) {
            const bool dots = (listing.options_ & FindFiles::findAddDotEntries) != 0;
            listing.matches_.reserve((SafeInteger(count) + (dots ? 2u : 0u)).value());
        }
        listing.add(path);
    }

    [[nodiscard]] WStringList result() {
        if ((options_ & FindFiles::findAddDotEntries) != 0 && haveFirst_) {
            const WString directory = directoryPart(first_);
            matches_.pushBack(joinPath(directory, WString(L".")));
            matches_.pushBack(joinPath(directory, WString(L"..")));
        }
        // Storage for exactly the count found: as reserved when nothing was left out.
        if (matches_.size() == matches_.capacity()) {
            return std::move(matches_);
        }
        return WStringList(matches_);
    }

private:
    void add(const char* path) {
        WString wide;
        if (!detail::fromSystemName(String(path), wide)) {
            if (stopAtUnreadable_) {
                throwPosix(EILSEQ);
            }
            return;
        }
        // The dot entries' directory comes from glob's first path even when that path is "."
        // or ".." itself and is not listed: "d/." gives d's entries, and "d/./" (marked as a
        // directory) those of "d/.".
        if (!haveFirst_) {
            first_ = wide;
            haveFirst_ = true;
        }
        if (isDotEntry(wide)) {
            return;
        }
        if ((options_ & FindFiles::findResolveLinks) != 0) {
            // The mark that glob puts after a link to a directory would make lstat follow it.
            const WString unmarked(wide.data(), unmarkedLength(wide));
            if (isSymbolicLink(unmarked.data())) {
                wide = readSymbolicLink(unmarked);
            }
        }
        if ((options_ & FindFiles::findDirectoriesOnly) != 0) {
            if (!isDirectory(wide.data())) {
                return;
            }
            ensureTrailingSeparator(wide);
        }
        matches_.pushBack(wide);
    }

    std::uint32_t options_;
    bool stopAtUnreadable_;
    WStringList matches_;
    WString first_;
    bool haveFirst_ = false;
};

[[nodiscard]] WStringList findMatches(const WString& pattern, std::uint32_t options,
                                      bool stopAtUnreadable) {
    String narrow;
    if (!detail::toSystemName(pattern, narrow)) {
        exception::throwAt(exception::InvalidArgument(), kLineGlob, kFile);
    }
    Listing listing(options, stopAtUnreadable);
    detail::forEachMatch(narrow, options, stopAtUnreadable, &Listing::visit, &listing);
    return listing.result();
}

template <class S>
[[nodiscard]] S escape(const S& path) {
    using E = typename S::Element;
    S escaped;
    escaped.reserve(path.size());
    for (std::uint32_t i = 0; i < path.size(); ++i) {
        const E element = path[i];
        if (element == E('*') || element == E('?') || element == E('[') || element == E('\\')) {
            escaped.append(E('\\'));
        }
        escaped.append(element);
    }
    return escaped;
}

} // namespace

WStringList FindFiles::find(const WString& pattern) const {
    return findMatches(pattern, 0, false);
}

WStringList FindFiles::find(const WString& pattern, std::uint32_t options) const {
    return findMatches(pattern, options, true);
}

namespace detail {

void forEachMatch(const String& pattern, std::uint32_t options, bool stopAtUnreadable,
                  MatchVisitor visit, void* context) {
    GlobResult matches;
    const int status = ::glob(pattern.data(), globFlags(options),
                              stopAtUnreadable ? &stopUnlessMissing : nullptr, matches.get());
    if (status == GLOB_NOMATCH) {
        return;
    }
    if (status != 0) {
        throwPosix(errno);
    }
    const glob_t* result = matches.get();
    const std::uint32_t count = numericCast<std::uint32_t>(result->gl_pathc);
    for (std::uint32_t i = 0; i < count; ++i) {
        visit(context, result->gl_pathv[i], count);
    }
}

String escapeGlob(const String& path) {
    return escape(path);
}

WString escapeGlob(const WString& path) {
    return escape(path);
}

} // namespace detail

} // namespace vyn::qor::osdep
