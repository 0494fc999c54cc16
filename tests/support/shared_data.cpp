#include "support/shared_data.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace testdata {

std::string sharedDataDir() {
    const fs::path dir = fs::path(DROVAN_SOURCE_DIR) / ".." / "shared" / "data";
    std::error_code ec;
    if (!fs::is_directory(dir / "models", ec)) {
        return "";
    }
    return fs::weakly_canonical(dir).string();
}

std::string sharedPath(const std::string& relative) {
    return (fs::path(sharedDataDir()) / relative).string();
}

// ctest runs every test in a process of its own, several at once: each
// test's folders lie under a folder named after the test, so that two tests
// asking for the same name never empty each other's files.
std::string scratchDir(const std::string& name) {
    fs::path dir = fs::path(DROVAN_TEST_WORK_DIR);
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        dir /= std::string(test->test_suite_name()) + "." + test->name();
    }
    dir /= name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

}  // namespace testdata
