// The driver of bench/instruction_counts.py: one workload of ours or of its peer in the C
// library, run a given number of rounds over fixed inputs, so that a counter of executed
// instructions (cachegrind, on the host and on the 32-bit ARM target under emulation) can take
// the difference between two round counts and leave set-up and start-up out.
//
//   instruction_count inputs DIR                  writes the codec and search inputs to DIR
//   instruction_count rows DIR                    one line per row: label, ours, peer, units
//   instruction_count run CASE ROUNDS DIR         runs CASE, prints "digest <hex>"
//
// The inputs are made once, on the host, and read from files by every run on both targets, so
// that ours and the peer, here and on the target, see the same bytes. The digest is taken once
// after the rounds, of the last round's result: the script compares ours with the peer's.
#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"

#include "bench/BenchIconv.h"
#include "bench/BenchText.h"

#include <strings.h>
#include <wchar.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace qor = vyn::qor;
namespace bench = vyn::bench;

constexpr std::size_t kCodecSize = 1u << 20;
constexpr std::uint32_t kComparisonSize = 1024;
// The one hit of the searches: an element the words never hold, at the end of the text.
constexpr char kHit = '*';
constexpr std::size_t kNeedleSize = 6;

// Keeps the compiler from dropping or merging rounds whose results look unused.
template <class T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

std::uint64_t fnv(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001b3u;
    }
    return h;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path + ": run `instruction_count inputs` first");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wide text as stored: four bytes per element, little-endian (both targets are).
std::wstring readWide(const std::string& path) {
    const std::string bytes = readFile(path);
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

void writeInputs(const std::string& dir) {
    for (const bench::TextKind& kind : bench::kTextKinds) {
        const std::string utf8 = kind.make(kCodecSize);
        std::wstring wide(qor::utf8ToWideLength(utf8.data(), utf8.data() + utf8.size()), L'\0');
        qor::utf8ToWide(utf8.data(), utf8.data() + utf8.size(), wide.data(),
                        wide.data() + wide.size());
        std::ofstream(dir + "/" + kind.name + ".utf8", std::ios::binary) << utf8;
        std::ofstream(dir + "/" + kind.name + ".wide", std::ios::binary)
            .write(reinterpret_cast<const char*>(wide.data()),
                   static_cast<std::streamsize>(wide.size() * sizeof(wchar_t)));
    }
}

// A prepared workload: one round, and the digest of the last round's result.
struct Workload {
    std::function<void()> round;
    std::function<std::uint64_t()> digest;
};

int sign(int value) {
    return (value > 0) - (value < 0);
}

template <class Compare>
Workload comparison(Compare compare) {
    auto result = std::make_shared<int>(0);
    return {[result, compare] {
                *result = compare();
                keep(*result);
            },
            [result] { return static_cast<std::uint64_t>(sign(*result) + 1); }};
}

// compareNoCase of kind S, against another S or against its text, and the C library's
// case-insensitive comparison of the same texts.
template <class S>
Workload caseComparison(const std::string& form, const bench::CaseTexts& texts) {
    using E = typename S::Element;
    auto pair = std::make_shared<std::pair<S, S>>();
    if constexpr (sizeof(E) == 1) {
        *pair = {S(texts.left.c_str()), S(texts.right.c_str())};
    } else {
        const std::wstring left(texts.left.begin(), texts.left.end());
        const std::wstring right(texts.right.begin(), texts.right.end());
        *pair = {S(left.c_str()), S(right.c_str())};
    }
    if (form == "string") {
        return comparison([pair] { return pair->first.compareNoCase(pair->second); });
    }
    if (form == "text") {
        return comparison([pair] { return pair->first.compareNoCase(pair->second.data()); });
    }
    if constexpr (sizeof(E) == 1) {
        return comparison([pair] { return strcasecmp(pair->first.data(), pair->second.data()); });
    } else {
        return comparison([pair] { return wcscasecmp(pair->first.data(), pair->second.data()); });
    }
}

bench::Flips flipsNamed(const std::string& name) {
    for (const bench::FlipKind& kind : bench::kFlips) {
        if (name == kind.name) {
            return kind.flips;
        }
    }
    throw std::runtime_error("no such flips: " + name);
}

// UTF-8 to wide, ours or iconv's, into a buffer of the exact size.
Workload decoding(const std::string& dir, const std::string& kind, const std::string& side) {
    auto utf8 = std::make_shared<std::string>(readFile(dir + "/" + kind + ".utf8"));
    // Zeros rather than the expected text, so that a conversion that writes nothing shows.
    auto out = std::make_shared<std::wstring>(readWide(dir + "/" + kind + ".wide").size(), L'\0');
    const auto digest = [out] { return fnv(out->data(), out->size() * sizeof(wchar_t)); };
    if (side == "ours") {
        return {[utf8, out] {
                    qor::utf8ToWide(utf8->data(), utf8->data() + utf8->size(), out->data(),
                                    out->data() + out->size());
                    keep(*out);
                },
                digest};
    }
    auto cd = std::make_shared<const bench::IconvDescriptor>("WCHAR_T", "UTF-8");
    return {[utf8, out, cd] {
                cd->convert(utf8->data(), utf8->size(), out->data(), out->size() * sizeof(wchar_t));
                keep(*out);
            },
            digest};
}

// The characters of UTF-8 text, validated: ours, or the C library's mbsrtowcs without an output
// under a UTF-8 locale.
Workload counting(const std::string& dir, const std::string& kind, const std::string& side) {
    auto utf8 = std::make_shared<std::string>(readFile(dir + "/" + kind + ".utf8"));
    auto result = std::make_shared<std::uint64_t>(0);
    const auto digest = [result] { return *result; };
    if (side == "ours") {
        return {[utf8, result] {
                    *result = qor::utf8ToWideLength(utf8->data(), utf8->data() + utf8->size());
                    keep(*result);
                },
                digest};
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        throw std::runtime_error("no C.UTF-8 locale");
    }
    return {[utf8, result] {
                const char* in = utf8->c_str();
                std::mbstate_t state{};
                *result = std::mbsrtowcs(nullptr, &in, 0, &state);
                keep(*result);
            },
            digest};
}

// Wide to UTF-8, ours or iconv's.
Workload encoding(const std::string& dir, const std::string& kind, const std::string& side) {
    auto wide = std::make_shared<std::wstring>(readWide(dir + "/" + kind + ".wide"));
    auto out = std::make_shared<std::string>(readFile(dir + "/" + kind + ".utf8").size(), '\0');
    const auto digest = [out] { return fnv(out->data(), out->size()); };
    if (side == "ours") {
        return {[wide, out] {
                    qor::wideToUtf8(wide->data(), wide->data() + wide->size(), out->data(),
                                    out->data() + out->size());
                    keep(*out);
                },
                digest};
    }
    auto cd = std::make_shared<const bench::IconvDescriptor>("UTF-8", "WCHAR_T");
    return {[wide, out, cd] {
                cd->convert(wide->data(), wide->size() * sizeof(wchar_t), out->data(), out->size());
                keep(*out);
            },
            digest};
}

template <class Find>
Workload search(Find find) {
    auto result = std::make_shared<std::int64_t>(0);
    return {[result, find] {
                *result = find();
                keep(*result);
            },
            [result] { return static_cast<std::uint64_t>(*result); }};
}

// The shuffled words with the one hit at the end; the needle is the text's last kNeedleSize
// bytes, the set five bytes of which only the hit occurs.
Workload searching(const std::string& dir, const std::string& what, const std::string& side) {
    std::string words = readFile(dir + "/words.utf8");
    words.back() = kHit;
    const std::string needle = words.substr(words.size() - kNeedleSize);
    const std::string set = "#$%&*";
    if (side == "ours") {
        auto text =
            std::make_shared<qor::String>(words.data(), static_cast<std::uint32_t>(words.size()));
        if (what == "find") {
            auto n = std::make_shared<qor::String>(needle.c_str());
            return search([text, n] { return text->find(*n, 0); });
        }
        auto s = std::make_shared<qor::String>(set.c_str());
        return search([text, s] { return text->findFirstOf(*s, 0); });
    }
    auto text = std::make_shared<std::string>(words);
    if (what == "find") {
        return search([text, needle] { return static_cast<std::int64_t>(text->find(needle)); });
    }
    return search([text, set] { return static_cast<std::int64_t>(text->find_first_of(set)); });
}

std::vector<std::string> split(const std::string& name) {
    std::vector<std::string> parts;
    std::istringstream in(name);
    for (std::string part; std::getline(in, part, '/');) {
        parts.push_back(part);
    }
    return parts;
}

// Cases are named "<family>/<details>/<side>":
//   compare/<String|Utf8String|WString>/<string|text|libc>/<flips>
//   to_wide/<kind>/<ours|iconv>, to_utf8/<kind>/<ours|iconv>, length/<kind>/<ours|libc>
//   <find|findFirstOf>/words/<ours|std>
Workload prepare(const std::string& name, const std::string& dir) {
    const std::vector<std::string> p = split(name);
    if (p.size() == 4 && p[0] == "compare") {
        const bench::CaseTexts texts = bench::caseTexts(kComparisonSize, flipsNamed(p[3]));
        if (p[1] == "String") {
            return caseComparison<qor::String>(p[2], texts);
        }
        if (p[1] == "Utf8String") {
            return caseComparison<qor::Utf8String>(p[2], texts);
        }
        if (p[1] == "WString") {
            return caseComparison<qor::WString>(p[2], texts);
        }
    }
    if (p.size() == 3 && p[0] == "to_wide") {
        return decoding(dir, p[1], p[2]);
    }
    if (p.size() == 3 && p[0] == "length") {
        return counting(dir, p[1], p[2]);
    }
    if (p.size() == 3 && p[0] == "to_utf8") {
        return encoding(dir, p[1], p[2]);
    }
    if (p.size() == 3 && (p[0] == "find" || p[0] == "findFirstOf")) {
        return searching(dir, p[0], p[2]);
    }
    throw std::runtime_error("no such case: " + name);
}

// Each row: its label, our case, the peer's case, and the units per round (bytes; elements of
// wide text for WString comparisons; bytes of UTF-8 for the codec).
void printRows(const std::string& dir) {
    const auto bytesOf = [&dir](const char* kind) {
        return readFile(dir + "/" + kind + ".utf8").size();
    };
    for (const char* kind : {"String", "Utf8String", "WString"}) {
        const std::string peer = std::string(kind) == "WString" ? "wcscasecmp" : "strcasecmp";
        for (const bench::FlipKind& flips : bench::kFlips) {
            for (const char* form : {"string", "text"}) {
                const std::string base = std::string("compare/") + kind + "/";
                std::printf("%s::compareNoCase %s 1KiB %s vs %s\t%s%s/%s\t%slibc/%s\t%u\n", kind,
                            form, flips.name, peer.c_str(), base.c_str(), form, flips.name,
                            base.c_str(), flips.name, kComparisonSize);
            }
        }
    }
    for (const char* direction : {"to_wide", "to_utf8"}) {
        const char* label = std::string(direction) == "to_wide" ? "utf8ToWide" : "wideToUtf8";
        for (const bench::TextKind& kind : bench::kTextKinds) {
            const std::size_t bytes = bytesOf(kind.name);
            std::printf("%s 1MiB %s vs iconv\t%s/%s/ours\t%s/%s/iconv\t%zu\n", label, kind.name,
                        direction, kind.name, direction, kind.name, bytes);
        }
    }
    for (const bench::TextKind& kind : bench::kTextKinds) {
        std::printf("utf8ToWideLength 1MiB %s vs mbsrtowcs\tlength/%s/ours\tlength/%s/libc\t%zu\n",
                    kind.name, kind.name, kind.name, bytesOf(kind.name));
    }
    std::printf("find 6-byte needle 1MiB words vs std::string::find\tfind/words/ours\t"
                "find/words/std\t%zu\n",
                bytesOf("words"));
    std::printf("findFirstOf 5-member set 1MiB words vs std::string::find_first_of\t"
                "findFirstOf/words/ours\tfindFirstOf/words/std\t%zu\n",
                bytesOf("words"));
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "inputs" && argc == 3) {
            writeInputs(argv[2]);
            return 0;
        }
        if (command == "rows" && argc == 3) {
            printRows(argv[2]);
            return 0;
        }
        if (command == "run" && argc == 5) {
            const Workload workload = prepare(argv[2], argv[4]);
            const long rounds = std::strtol(argv[3], nullptr, 10);
            for (long i = 0; i < rounds; ++i) {
                workload.round();
            }
            std::printf("digest %016llx\n", static_cast<unsigned long long>(workload.digest()));
            return 0;
        }
        std::fprintf(stderr, "usage: %s inputs DIR | rows DIR | run CASE ROUNDS DIR\n", argv[0]);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "instruction_count: %s\n", e.what());
        return 1;
    }
}
