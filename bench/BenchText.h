// Benchmark inputs that do not repeat a short pattern, so that the processor cannot learn the
// branches of one pass and replay them: real words in shuffled order, and characters drawn at
// random. Every generator takes a fixed seed, so runs and machines see the same text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vyn::bench {

// Debian's French and German word lists (packages wfrench and wngerman), UTF-8, one word a
// line.
inline const char* const kWordLists[] = {"/usr/share/dict/french", "/usr/share/dict/ngerman"};

inline std::vector<std::string> loadWords() {
    std::vector<std::string> words;
    for (const char* path : kWordLists) {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr,
                         "cannot read the word list %s: install the packages wfrench and "
                         "wngerman (apt-get install wfrench wngerman)\n",
                         path);
            std::exit(EXIT_FAILURE);
        }
        for (std::string word; std::getline(in, word);) {
            if (!word.empty()) {
                words.push_back(word);
            }
        }
    }
    return words;
}

// The largest length at most `size` that ends on a UTF-8 character boundary of `text`.
inline std::size_t characterBoundary(const std::string& text, std::size_t size) {
    std::size_t cut = std::min(size, text.size());
    while (cut > 0 && cut < text.size() &&
           (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) {
        --cut;
    }
    return cut;
}

// At most `size` bytes of French and German words in shuffled order, separated by spaces and
// cut at a character boundary. The lists hold far more than 1 MiB, so no word repeats within
// the sizes benchmarked.
inline std::string shuffledWords(std::size_t size, std::uint32_t seed = 1) {
    static const std::vector<std::string> words = loadWords();
    std::vector<std::size_t> order(words.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    std::string text;
    for (std::size_t i = 0; text.size() < size; i = (i + 1) % order.size()) {
        text += words[order[i]];
        text += ' ';
    }
    text.resize(characterBoundary(text, size));
    return text;
}

inline void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80u) {
        out += static_cast<char>(c);
    } else if (c < 0x800u) {
        out += static_cast<char>(0xC0u | (c >> 6));
        out += static_cast<char>(0x80u | (c & 0x3Fu));
    } else if (c < 0x10000u) {
        out += static_cast<char>(0xE0u | (c >> 12));
        out += static_cast<char>(0x80u | ((c >> 6) & 0x3Fu));
        out += static_cast<char>(0x80u | (c & 0x3Fu));
    } else {
        out += static_cast<char>(0xF0u | (c >> 18));
        out += static_cast<char>(0x80u | ((c >> 12) & 0x3Fu));
        out += static_cast<char>(0x80u | ((c >> 6) & 0x3Fu));
        out += static_cast<char>(0x80u | (c & 0x3Fu));
    }
}

// A range of code points to draw from, with its weight among the ranges of a mix.
struct CodePoints {
    std::uint32_t first;
    std::uint32_t last;
    double weight;
};

// At most `size` bytes of UTF-8, each character drawn independently: first a range by weight,
// then a code point in it uniformly.
inline std::string randomText(std::size_t size, const std::vector<CodePoints>& mix,
                              std::uint32_t seed = 1) {
    std::vector<double> weights;
    for (const CodePoints& range : mix) {
        weights.push_back(range.weight);
    }
    std::mt19937 random(seed);
    std::discrete_distribution<std::size_t> pickRange(weights.begin(), weights.end());
    std::string text;
    while (text.size() < size + 4) {
        const CodePoints& range = mix[pickRange(random)];
        appendUtf8(text,
                   std::uniform_int_distribution<std::uint32_t>(range.first, range.last)(random));
    }
    text.resize(characterBoundary(text, size));
    return text;
}

// The kinds of text the codec benchmarks convert, each `size` bytes of UTF-8 at most.
inline std::string asciiText(std::size_t size) {
    return randomText(size, {{0x20, 0x7E, 1.0}});
}
// The decoder's worst case: every character is ASCII or a two-byte form at random.
inline std::string mixedText(std::size_t size) {
    return randomText(size, {{0x20, 0x7E, 0.8}, {0xC0, 0x2FF, 0.2}});
}
inline std::string wordsText(std::size_t size) {
    return shuffledWords(size);
}
inline std::string cjkText(std::size_t size) {
    return randomText(size, {{0x4E00, 0x9FFF, 0.9}, {0xAC00, 0xD7A3, 0.1}});
}
inline std::string fourByteText(std::size_t size) {
    return randomText(size, {{0x10000, 0x10FFFF, 1.0}});
}

struct TextKind {
    const char* name;
    std::string (*make)(std::size_t size);
};
inline constexpr TextKind kTextKinds[] = {
    {"ascii", asciiText}, {"words", wordsText},        {"mixed", mixedText},
    {"cjk", cjkText},     {"four-byte", fourByteText},
};

// Which letters of the copy have their case flipped in the comparison benchmarks.
enum class Flips { quarter, every, last };
struct FlipKind {
    Flips flips;
    const char* name;
};
inline constexpr FlipKind kFlips[] = {
    {Flips::quarter, "quarter"}, {Flips::every, "every"}, {Flips::last, "last"}};

// Two texts equal but for letter case.
struct CaseTexts {
    std::string left;
    std::string right;
};

// Words of 1 to 10 random lower-case letters separated by blanks, from a fixed seed, and a copy
// with the case of some letters flipped. Only mt19937's numbers are used, which the standard
// fixes, so every target gets the same texts.
inline CaseTexts caseTexts(std::uint32_t size, Flips flips) {
    const auto flipped = [](char c) { return static_cast<char>(c ^ 0x20); };
    std::mt19937 random(size);
    CaseTexts texts;
    while (texts.left.size() < size) {
        const auto word = 1 + random() % 10;
        for (std::uint64_t i = 0; i < word && texts.left.size() < size; ++i) {
            texts.left.push_back(static_cast<char>('a' + random() % 26));
        }
        if (texts.left.size() < size) {
            texts.left.push_back(' ');
        }
    }
    texts.right = texts.left;
    if (flips == Flips::last) {
        char& c = texts.right[texts.right.find_last_not_of(' ')];
        c = flipped(c);
        return texts;
    }
    for (char& c : texts.right) {
        if (c != ' ' && (flips == Flips::every || random() % 4 == 0)) {
            c = flipped(c);
        }
    }
    return texts;
}

} // namespace vyn::bench
