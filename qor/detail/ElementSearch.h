// Search helpers of the string kinds that look at each element once: set membership by table
// and substring search with a skip table. Both index their tables by the element's value taken
// unsigned, so they give the same results whatever the signedness of char and wchar_t.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vyn::qor::detail {

// An element's value taken unsigned, so that a table index does not depend on signedness.
template <class E>
[[nodiscard]] constexpr std::uint32_t unsignedValue(E e) noexcept {
    if constexpr (sizeof(E) == 1) {
        return static_cast<unsigned char>(e);
    } else {
        return static_cast<std::uint32_t>(e);
    }
}

// The members of a set of elements, built once per search so that each element of the text is
// tested in constant time. Values below 256 (every value of a narrow element) are bits of a
// table; a wide value from 256 up is looked for in the members themselves, and only when the
// set has such a member at all. Refers to the members: they must outlive the set.
template <class E>
class ElementSet {
public:
    ElementSet(const E* members, std::uint32_t n) noexcept : members_(members), n_(n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto value = unsignedValue(members[i]);
            if (value < kTableSize) {
                bits_[value / kWordBits] |= std::uint32_t{1} << (value % kWordBits);
            } else {
                hasHighMembers_ = true;
            }
        }
    }

    [[nodiscard]] bool contains(E e) const noexcept {
        const auto value = unsignedValue(e);
        if (value < kTableSize) {
            return ((bits_[value / kWordBits] >> (value % kWordBits)) & 1u) != 0;
        }
        return hasHighMembers_ && std::char_traits<E>::find(members_, n_, e) != nullptr;
    }

private:
    static constexpr std::uint32_t kTableSize = 256;
    static constexpr std::uint32_t kWordBits = 32;

    std::uint32_t bits_[kTableSize / kWordBits] = {};
    const E* members_;
    std::uint32_t n_;
    bool hasHighMembers_ = false;
};

// The first place where the 2 <= m <= kMaxPairSearchNeedle elements at needle occur among the
// n >= m at text, or null. Windows are judged by their last two elements, hashed to a byte: a
// pair whose hash no pair of the needle has lets the window move on by m - 1 at once, and these
// constant steps do not wait for one another's loads. A pair the needle has aligns the window
// with its last place there; only the hash of the needle's own last pair leads to a comparison.
// Positions share a table entry when their hashes do; the entry keeps the largest position,
// so a shift never passes a match.
constexpr std::uint32_t kMaxPairSearchNeedle = 255;

template <class E>
[[nodiscard]] constexpr std::uint32_t pairHash(E before, E e) noexcept {
    return ((unsignedValue(before) << 3) + unsignedValue(e)) & 0xFFu;
}

template <class E>
[[nodiscard]] const E* pairSearch(const E* text, std::uint32_t n, const E* needle,
                                  std::uint32_t m) noexcept {
    const std::uint32_t lastPlace = m - 1;
    // The place in the needle of the last pair with each hash; 0: no pair (a pair's place is
    // that of its second element, so at least 1).
    unsigned char place[256];
    std::memset(place, 0, sizeof place);
    for (std::uint32_t i = 1; i < lastPlace; ++i) {
        place[pairHash(needle[i - 1], needle[i])] = static_cast<unsigned char>(i);
    }
    const std::uint32_t lastHash = pairHash(needle[m - 2], needle[lastPlace]);
    const std::uint32_t stepAfterMiss = lastPlace - place[lastHash];
    place[lastHash] = static_cast<unsigned char>(lastPlace);

    const std::uint32_t lastEnd = n - 1;
    for (std::uint32_t end = lastPlace;;) {
        std::uint32_t found = place[pairHash(text[end - 1], text[end])];
        while (found == 0) {
            if (lastPlace > lastEnd - end) {
                return nullptr;
            }
            end += lastPlace;
            found = place[pairHash(text[end - 1], text[end])];
        }
        std::uint32_t step = lastPlace - found;
        if (step == 0) {
            const E* const start = text + (end - lastPlace);
            if (std::char_traits<E>::compare(start, needle, m) == 0) {
                return start;
            }
            step = stepAfterMiss;
        }
        if (step > lastEnd - end) {
            return nullptr;
        }
        end += step;
    }
}

// The first place where the m >= 2 elements at needle occur among the n >= m at text, or null.
// Where the needle's first element is rare in the text, the block search of the standard
// library finds its candidates faster than windows can move; where it is common, each false
// candidate costs a call, and the pair search takes over for the rest.
template <class E>
[[nodiscard]] const E* findSequence(const E* text, std::uint32_t n, const E* needle,
                                    std::uint32_t m) noexcept {
    // A false candidate costs about as much as moving windows over this many elements.
    constexpr std::uint32_t kElementsPerCandidate = 128;
    constexpr std::uint32_t kFreeCandidates = 4;
    const std::uint32_t lastStart = n - m;
    std::uint32_t misses = 0;
    for (std::uint32_t at = 0; at <= lastStart; ++at) {
        const E* const candidate =
            std::char_traits<E>::find(text + at, lastStart - at + 1, needle[0]);
        if (candidate == nullptr) {
            return nullptr;
        }
        if (std::char_traits<E>::compare(candidate, needle, m) == 0) {
            return candidate;
        }
        at = static_cast<std::uint32_t>(candidate - text);
        ++misses;
        if (m <= kMaxPairSearchNeedle && misses > kFreeCandidates &&
            (misses - kFreeCandidates) * kElementsPerCandidate > at) {
            return at == lastStart ? nullptr : pairSearch(candidate + 1, n - at - 1, needle, m);
        }
    }
    return nullptr;
}

} // namespace vyn::qor::detail
