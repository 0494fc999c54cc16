// Locating the real models, photos and reference results in ../shared/data
// beside the project root, and scratch folders for files that tests write.
#ifndef DROVAN_TESTS_SHARED_DATA_H
#define DROVAN_TESTS_SHARED_DATA_H

#include <gtest/gtest.h>

#include <string>

namespace testdata {

// The shared data folder, or "" when it is absent.
std::string sharedDataDir();

// A path inside the shared data folder, e.g. sharedPath("models/person_final.mat").
std::string sharedPath(const std::string& relative);

// A fresh empty folder for the files of one test, under the build tree, in a
// folder of the running test's own.
std::string scratchDir(const std::string& name);

}  // namespace testdata

// Skips the current test with a clear message when ../shared/data is absent.
#define REQUIRE_SHARED_DATA()                                                  \
    do {                                                                       \
        if (testdata::sharedDataDir().empty()) {                               \
            GTEST_SKIP() << "shared data not found at " DROVAN_SOURCE_DIR      \
                            "/../shared/data";                                 \
        }                                                                      \
    } while (0)

#endif
