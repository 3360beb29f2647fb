// The status codes the headers give beside each exception class are what users look a printed
// code up by, so they are read from the headers themselves and held against errorCode(): a
// code that changes, a figure mistyped, or a class added without its figures fails here.
#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/StringBase.h"
#include "qor/osdep/OSException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ex = vyn::qor::exception;
namespace os = vyn::qor::osdep;

namespace {

// The headers that declare exception classes.
const char* const kHeaders[] = {"qor/Exception.h", "qor/DetailedException.h",
                                "qor/osdep/OSException.h"};

struct Figure {
    std::string hex;
    std::int64_t decimal = 0;
};

struct Declared {
    std::string header;
    std::vector<Figure> figures;
};

std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(QOR_TEST_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every class declared at namespace scope outside `namespace detail`, with the figures
// "0xHHHHHHHH (decimal)" of the comment lines right above its declaration, in their order.
std::map<std::string, Declared> declaredClasses() {
    static const std::regex declaration(R"(^class (\w+)\b)");
    static const std::regex figure(R"(0x([0-9A-F]{8}) \((-?[0-9]+)\))");
    std::map<std::string, Declared> found;
    for (const char* header : kHeaders) {
        std::istringstream lines(readSource(header));
        EXPECT_FALSE(lines.str().empty()) << "cannot read " << header;
        std::string line;
        std::string comment;
        bool inDetail = false;
        while (std::getline(lines, line)) {
            if (line == "namespace detail {") {
                inDetail = true;
            } else if (line == "} // namespace detail") {
                inDetail = false;
            }
            std::smatch match;
            if (!inDetail && std::regex_search(line, match, declaration)) {
                Declared& entry = found[match[1]];
                entry.header = header;
                for (std::sregex_iterator it(comment.begin(), comment.end(), figure), end;
                     it != end; ++it) {
                    entry.figures.push_back({(*it)[1], std::stoll((*it)[2])});
                }
            }
            comment = line.rfind("//", 0) == 0 ? comment + " " + line.substr(2) : "";
        }
    }
    return found;
}

using Make = std::function<std::unique_ptr<ex::Exception>()>;

template <class E, class... Args>
Make make(Args... args) {
    return [=] { return std::make_unique<E>(args...); };
}

struct ClassCase {
    const char* name;
    // One object per documented figure, in the comment's order.
    std::vector<Make> objects;
};

const vyn::qor::String kDetail("detail");

const ClassCase kClasses[] = {
    {"Exception", {make<ex::Exception>()}},
    {"OutOfRange", {make<ex::OutOfRange>()}},
    {"BoundExceeded", {make<ex::BoundExceeded>()}},
    {"DeserializationError", {make<ex::DeserializationError>()}},
    {"BufferOverflow", {make<ex::BufferOverflow>()}},
    {"InvalidSequence", {make<ex::InvalidSequence>()}},
    {"InvalidArgument", {make<ex::InvalidArgument>()}},
    {"InvalidLocale", {make<ex::InvalidLocale>()}},
    {"InvalidOperation", {make<ex::InvalidOperation>()}},
    {"NonexistentException", {make<ex::NonexistentException>()}},
    {"FileAlreadyExists", {make<ex::FileAlreadyExists>()}},
    {"FileWriteFailed", {make<ex::FileWriteFailed>()}},
    {"FileReadFailed", {make<ex::FileReadFailed>()}},
    {"ObjectAlreadyExists", {make<ex::ObjectAlreadyExists>()}},
    {"OutOfRange2", {make<ex::OutOfRange2>(kDetail)}},
    {"BoundExceeded2", {make<ex::BoundExceeded2>(kDetail)}},
    {"InvalidArgument2", {make<ex::InvalidArgument2>(kDetail)}},
    {"AccessDenied", {make<ex::AccessDenied>(vyn::qor::WString(L"/x"))}},
    {"OSException", {make<os::OSException>()}},
    // Error number 0, ENOENT, any other.
    {"PosixError",
     {make<os::PosixError>(std::int32_t{0}), make<os::PosixError>(std::int32_t{ENOENT}),
      make<os::PosixError>(std::int32_t{EACCES})}},
};

class StatusCodeComment : public testing::TestWithParam<ClassCase> {};

TEST_P(StatusCodeComment, HexAndDecimalAreTheCodeErrorCodeReturns) {
    const ClassCase& tested = GetParam();
    const auto declared = declaredClasses();
    const auto found = declared.find(tested.name);
    ASSERT_NE(found, declared.end()) << tested.name << " is declared in none of the headers";
    const std::vector<Figure>& figures = found->second.figures;
    ASSERT_EQ(figures.size(), tested.objects.size())
        << "figures beside " << tested.name << " in " << found->second.header;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto bits = static_cast<std::uint32_t>(std::stoul(figures[i].hex, nullptr, 16));
        EXPECT_EQ(static_cast<std::int32_t>(bits), figures[i].decimal)
            << tested.name << ": 0x" << figures[i].hex << " is not " << figures[i].decimal;
        EXPECT_EQ(tested.objects[i]()->errorCode(), figures[i].decimal)
            << tested.name << ", figure " << i + 1 << " in " << found->second.header;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryExceptionClass, StatusCodeComment, testing::ValuesIn(kClasses),
                         [](const testing::TestParamInfo<ClassCase>& param) {
                             return std::string(param.param.name);
                         });

// A class added to the headers without its figures, and without a row here, would otherwise
// go unchecked.
TEST(StatusCodeComments, EveryDeclaredClassIsChecked) {
    std::set<std::string> checked;
    for (const ClassCase& tested : kClasses) {
        checked.insert(tested.name);
    }
    for (const auto& [name, declared] : declaredClasses()) {
        EXPECT_EQ(checked.count(name), 1U) << name << " in " << declared.header;
    }
}

} // namespace
