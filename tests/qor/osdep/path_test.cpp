#include "qor/osdep/path.h"

#include "tests/qor/osdep/FileSystemTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vyn::qor::osdep {
namespace {

std::wstring wide(const WString& s) {
    return std::wstring(s.data(), s.size());
}
std::string narrow(const String& s) {
    return std::string(s.data(), s.size());
}
WString w(const std::wstring& s) {
    return WString(s.data(), static_cast<std::uint32_t>(s.size()));
}
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(PathTest, SeparatorAndAbsolute) {
    EXPECT_EQ(separator(), L'/');
    EXPECT_TRUE(isSeparator(L'/'));
    EXPECT_FALSE(isSeparator(L'\\'));
    EXPECT_FALSE(isSeparator(L'\0'));
    struct Case {
        const wchar_t* path;
        bool absolute;
    };
    const Case cases[] = {{L"", false},   {L"/", true},    {L"//x", true},
                          {L"x/", false}, {L"./x", false}, {L" /", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(isAbsolute(WString(c.path)), c.absolute);
    }
}

TEST(PathTest, SplitIntoDirectoryAndFilePart) {
    struct Case {
        const wchar_t* path;
        const wchar_t* directory;
        const wchar_t* file;
    };
    const Case cases[] = {
        {L"", L"", L""},
        {L"/", L"/", L""},
        {L"///", L"///", L""},
        {L"a", L"", L"a"},
        {L"/a", L"/", L"a"},
        {L"//a", L"//", L"a"},
        {L"a/b", L"a", L"b"},
        {L"a//b", L"a", L"b"},
        {L"/a/b", L"/a", L"b"},
        {L"a/b/", L"a/b", L""},
        {L"a/b//", L"a/b", L""},
        {L"/a/", L"/a", L""},
        {L".", L"", L"."},
        {L"./x", L".", L"x"},
        {L"../a/.", L"../a", L"."},
        {L"///a//b", L"///a", L"b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(wide(directoryPart(WString(c.path))), c.directory);
        EXPECT_EQ(wide(filePart(WString(c.path))), c.file);
    }
}

TEST(PathTest, JoinBothWidths) {
    struct Case {
        const char* first;
        const char* second;
        const char* joined;
    };
    const Case cases[] = {
        {"/usr", "lib", "/usr/lib"},
        {"/usr/", "lib", "/usr/lib"},
        {"/usr", "/lib", "/lib"},
        {"", "lib", "lib"},
        {"x", "", "x/"},
        {"", "", ""},
        {"x//", "y", "x//y"},
        {"/", "a", "/a"},
        {"a", "./b", "a/./b"},
        {"", "/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        EXPECT_EQ(narrow(joinPath(String(c.first), String(c.second))), c.joined);
        EXPECT_EQ(wide(joinPath(w(widen(c.first)), w(widen(c.second)))), widen(c.joined));
    }
}

std::string workingDirectory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) == nullptr ? std::string() : std::string(buffer);
}

TEST(PathTest, CurrentAndAbsolute) {
    const std::wstring cwd = widen(workingDirectory());
    ASSERT_FALSE(cwd.empty());
    const std::wstring withSlash = cwd == L"/" ? cwd : cwd + L"/";
    EXPECT_EQ(wide(currentDirectory()), cwd);
    struct Case {
        const wchar_t* path;
        std::wstring absolute;
    };
    const Case cases[] = {
        {L".", cwd},
        {L"", withSlash},
        {L"./x", withSlash + L"./x"},
        {L"a/../b", withSlash + L"a/../b"},
        {L"/etc/./x", L"/etc/./x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(wide(absolutePath(WString(c.path))), c.absolute);
    }
}

TEST(PathTest, TempDirectoryFollowsTmpdir) {
    using qor::testing::ScopedEnvironment;
    struct Case {
        const char* value;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"/var/scratch", L"/var/scratch"},
        {"relative dir", L"relative dir"},
        {"", L""},
        {nullptr, L"/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const ScopedEnvironment tmpdir("TMPDIR", c.value);
        EXPECT_EQ(wide(tempDirectory()), c.expected);
    }
}

class FileTypeTest : public qor::testing::TemporaryDirectoryTest {
protected:
    std::wstring at(const std::string& name) const { return widen((root_ / name).string()); }
    std::wstring at(const std::wstring& name) const { return widen(root_.string()) + L"/" + name; }
};

TEST_F(FileTypeTest, DirectoriesFilesAndLinks) {
    std::filesystem::create_directory(root_ / "dir");
    std::ofstream(root_ / "file") << "x";
    std::filesystem::create_directory_symlink(root_ / "dir", root_ / "dirlink");
    std::filesystem::create_symlink(root_ / "missing", root_ / "dangling");
    struct Case {
        std::wstring path;
        bool directory;
        bool link;
    };
    const Case cases[] = {
        {at("dir"), true, false},           {at("dir") + L"/", true, false},
        {at("file"), false, false},         {at("dirlink"), true, true},
        {at("dangling"), false, true},      {at("missing"), false, false},
        {at("file") + L"/x", false, false}, {L"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        EXPECT_EQ(isDirectory(c.path.c_str()), c.directory);
        EXPECT_EQ(isSymbolicLink(c.path.c_str()), c.link);
        const std::string bytes(c.path.begin(), c.path.end());
        EXPECT_EQ(isSymbolicLink(bytes.c_str()), c.link);
    }
    EXPECT_FALSE(isDirectory(nullptr));
    EXPECT_FALSE(isSymbolicLink(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(isSymbolicLink(static_cast<const char*>(nullptr)));
}

TEST_F(FileTypeTest, RelativeNamesAreNeverReported) {
    std::filesystem::create_directory(root_ / "dir");
    std::filesystem::create_directory_symlink(root_ / "dir", root_ / "link");
    const std::string before = workingDirectory();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    EXPECT_FALSE(isDirectory(L"dir"));
    EXPECT_FALSE(isDirectory(L"./dir"));
    EXPECT_FALSE(isSymbolicLink(L"link"));
    // The narrow form takes the name as it is.
    EXPECT_TRUE(isSymbolicLink("link"));
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

// The test process runs in the "C" locale, whose character set has no U+00E9. A lenient
// conversion would turn it into "?", so "?" entries stand ready to catch a name that reached
// the system call altered.
TEST_F(FileTypeTest, NamesThatCannotBeRepresentedAreFalse) {
    std::filesystem::create_directory(root_ / "?");
    std::filesystem::create_directory_symlink(root_ / "?", root_ / "?l");
    ASSERT_TRUE(isDirectory(at("?").c_str()));
    ASSERT_TRUE(isSymbolicLink(at("?l").c_str()));
    const std::wstring outside(1, static_cast<wchar_t>(0x110000));
    struct Case {
        std::wstring path;
    };
    const Case cases[] = {
        {at(L"\u00e9")}, {at(L"\u00e9l")}, {at("") + outside}, {at("") + outside + L"l"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        EXPECT_FALSE(isDirectory(c.path.c_str()));
        EXPECT_FALSE(isSymbolicLink(c.path.c_str()));
    }
}

} // namespace
} // namespace vyn::qor::osdep
