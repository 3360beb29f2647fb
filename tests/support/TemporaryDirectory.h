// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away (also when a test fails), and the fixture that gives each test
// one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vyn::qor::testing {

class TemporaryDirectory {
public:
    // Throws std::system_error when the directory cannot be made. Mode 0700, as mkdtemp
    // makes it; tests whose child drops privileges open it up with permitEveryone().
    TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Writes `contents` to `name` inside the directory (mode 0644) and returns its path.
    // Throws std::runtime_error when the file cannot be written.
    std::filesystem::path writeFile(const std::string& name, const std::string& contents) const;

    // Lets every user search the directory, so a child running under another uid can read
    // the files written into it.
    void permitEveryone() const;

private:
    std::filesystem::path path_;
};

// A fixture with a fresh directory for each test.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    TemporaryDirectory directory_;
    const std::filesystem::path root_ = directory_.path();
};

} // namespace vyn::qor::testing
