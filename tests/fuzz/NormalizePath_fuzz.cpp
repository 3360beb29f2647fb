// Feeds arbitrary paths (one input byte a wide element) to normalizePath and checks its
// contract: a relative path gives the empty string, a path without "." comes back unchanged,
// and any other result is absolute, free of ".", ".." and "..." components, keeps no empty
// component the path did not have, ends in "/" exactly when the path did (the bare root
// aside) and is its own normal form. The result must also equal that of a forward walk over
// the components with a stack, the plain way of resolving ".." that the backward walk of the
// library has to agree with: ".." removes the nearest component still standing, and the empty
// components between them; above the root, or at any "...", there is no result.
#include "qor/StringBase.h"
#include "qor/osdep/path.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vyn::qor;
using namespace vyn::qor::osdep;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The texts between separators, each ended by one "/" (a final unended text included).
std::vector<std::wstring> components(const std::wstring& path) {
    std::vector<std::wstring> parts(1);
    for (const wchar_t c : path) {
        if (c == L'/') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (!path.empty() && path.back() == L'/') {
        parts.pop_back();
    }
    return parts;
}

std::wstring forwardWalk(const std::wstring& path) {
    if (path.empty() || path[0] != L'/') {
        return std::wstring();
    }
    if (path.find(L'.') == std::wstring::npos) {
        return path;
    }
    // standing[0] is the empty text before the leading "/": the root.
    std::vector<std::wstring> standing;
    for (const std::wstring& part : components(path)) {
        if (part == L"...") {
            return std::wstring();
        }
        if (part == L"..") {
            while (standing.size() > 1 && standing.back().empty()) {
                standing.pop_back();
            }
            if (standing.size() <= 1) {
                return std::wstring();
            }
            standing.pop_back();
        } else if (part != L".") {
            standing.push_back(part);
        }
    }
    std::wstring result;
    for (const std::wstring& part : standing) {
        result += part + L'/';
    }
    if (path.back() != L'/') {
        const std::size_t last = result.find_last_not_of(L'/');
        if (last != std::wstring::npos) {
            result.erase(last + 1);
        }
    }
    return result;
}

std::size_t emptyComponents(const std::wstring& path) {
    std::size_t count = 0;
    const std::vector<std::wstring> parts = components(path);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        count += parts[i].empty() ? 1 : 0;
    }
    return count;
}

std::wstring text(const WString& s) {
    return std::wstring(s.data(), s.size());
}

void checkNormalForm(const std::wstring& path, const WString& normal) {
    const std::wstring result = text(normal);
    require(result[0] == L'/');
    require(text(normalizePath(normal)) == result);
    if (path.find(L'.') == std::wstring::npos) {
        require(result == path);
        return;
    }
    for (const std::wstring& part : components(result)) {
        require(part != L"." && part != L".." && part != L"...");
    }
    require(emptyComponents(result) <= emptyComponents(path));
    const bool onlySeparators = result.find_first_not_of(L'/') == std::wstring::npos;
    require(onlySeparators || (result.back() == L'/') == (path.back() == L'/'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring path;
    for (std::size_t i = 0; i < size; ++i) {
        path += static_cast<wchar_t>(data[i]);
    }
    const WString normal = normalizePath(WString(path.data(), static_cast<std::uint32_t>(size)));
    require(text(normal) == forwardWalk(path));
    if (normal.isEmpty()) {
        // Only a relative path, a climb above the root or a "..." component has no result.
        require(path.empty() || path[0] != L'/' || path.find(L'.') != std::wstring::npos);
    } else {
        checkNormalForm(path, normal);
    }
    return 0;
}
