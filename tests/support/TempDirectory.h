// A test fixture with a fresh directory under the system's temporary directory for each
// test, removed again when the test ends, also when it fails.
#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vyn::qor::testing {

class TempDirectoryTest : public ::testing::Test {
protected:
    TemporaryDirectory directory_;
    const std::filesystem::path root_ = directory_.path();
};

} // namespace vyn::qor::testing
