// Wraps glob and globfree. glob's failures become PosixError (line 417 of
// "qor/osdep/FindFiles") built from the errno it leaves; no match is an empty result. The
// glob_t is owned by one object whose destructor always calls globfree.
#include "qor/osdep/FindFiles.h"

#include "qor/Exception.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/RecordedLines.h"
#include "qor/osdep/path.h"

#include <glob.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vyn::qor::osdep {

namespace {

using detail::findFilesLines::kFile;
using detail::findFilesLines::kGlob;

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
    exception::throwAt(PosixError(code), kGlob, kFile);
}

// The length of `path` without its trailing separators (glob's marks).
template <class E>
[[nodiscard]] std::uint32_t unmarkedLength(const E* path, std::uint32_t length) noexcept {
    while (length > 0 && path[length - 1] == E('/')) {
        --length;
    }
    return length;
}

// "." or "..", also as glob marks them ("d/./"). Only the end is looked at: the name is a dot
// entry when one or two dots follow a separator or the start.
template <class E>
[[nodiscard]] bool isDotEntry(const E* path, std::uint32_t length) noexcept {
    const std::uint32_t end = unmarkedLength(path, length);
    const auto startsName = [&](std::uint32_t at) { return at == 0 || path[at - 1] == E('/'); };
    if (end == 0 || path[end - 1] != E('.')) {
        return false;
    }
    return startsName(end - 1) || (end >= 2 && path[end - 2] == E('.') && startsName(end - 2));
}

class Listing {
public:
    Listing(std::uint32_t options, bool stopAtUnreadable)
        : options_(options), stopAtUnreadable_(stopAtUnreadable),
          addDots_((options & FindFiles::findAddDotEntries) != 0),
          asIs_((options & (FindFiles::findResolveLinks | FindFiles::findDirectoriesOnly)) == 0 &&
                detail::localeIsAsciiCompatible()) {}

    static void visit(void* context, const char* path, std::uint32_t count) {
        auto& listing = *static_cast<Listing*>(context);
        if (listing.matches_.capacity() == 0) {
            listing.matches_.reserve((SafeInteger(count) + (listing.addDots_ ? 2u : 0u)).value());
        }
        listing.add(path, numericCast<std::uint32_t>(std::strlen(path)));
    }

    [[nodiscard]] WStringList result() {
        if (addDots_ && haveFirst_) {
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
    void add(const char* path, std::uint32_t length) {
        // The dot entries' directory comes from glob's first path even when that path is "."
        // or ".." itself and is not listed: "d/." gives d's entries, and "d/./" (marked as a
        // directory) those of "d/.". A first path that does not convert fails the search below
        // (dot entries come with options, and options stop at such a path).
        if (addDots_ && !firstSeen_) {
            firstSeen_ = true;
            haveFirst_ = detail::fromSystemName(path, length, first_);
        }
        if (isDotEntry(path, length)) {
            return;
        }
        // The common case, an ASCII name listed as found, is widened where the list keeps it.
        if (asIs_) {
            if (detail::widenAscii(path, length, matches_.pushBackFilled(length, L'\0'))) {
                return;
            }
            matches_.popBack();
        }
        WString wide;
        if (!detail::fromSystemName(path, length, wide)) {
            if (stopAtUnreadable_) {
                throwPosix(EILSEQ);
            }
            return;
        }
        if ((options_ & FindFiles::findResolveLinks) != 0) {
            // The mark that glob puts after a link to a directory would make lstat follow it.
            const WString unmarked(wide.data(), unmarkedLength(wide.data(), wide.size()));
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
    bool addDots_;
    // Neither links nor directories are looked at, and ASCII names are the same text wide.
    bool asIs_;
    WStringList matches_;
    WString first_;
    bool firstSeen_ = false;
    bool haveFirst_ = false;
};

[[nodiscard]] WStringList findMatches(const WString& pattern, std::uint32_t options,
                                      bool stopAtUnreadable) {
    String narrow;
    if (!detail::toSystemName(pattern, narrow)) {
        exception::throwAt(exception::InvalidArgument(), kGlob, kFile);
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
