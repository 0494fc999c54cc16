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

std::string scratchDir(const std::string& name) {
    const fs::path dir = fs::path(DROVAN_TEST_WORK_DIR) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

}  // namespace testdata
