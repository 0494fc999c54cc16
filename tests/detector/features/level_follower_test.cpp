// What the fast construction tells a follower of its levels: each level
// once, when its map holds its final values, and the follower's failures
// and stops end the construction without a hang.
#include "features/pyramid.h"

#include "feature_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace features_test;
using drovan::FeatureMap;
using drovan::FeaturePyramid;
using drovan::Parallelism;
using drovan::PyramidOptions;

namespace {

// Copies the values into a map with storage of its own, so a write to the source after this call
// can't reach the copy.
FeatureMap copyOf(const FeatureMap& map) {
    FeatureMap copy(map.rows, map.cols, map.planes);
    std::copy(map.values.data(), map.values.data() + map.values.size(), copy.values.data());
    return copy;
}

// Keeps a copy of every level as it was when told, and counts the work it
// was asked for.
class CopyingFollower : public drovan::LevelFollower {
public:
    // Holds a reference only, so the pyramid must be the one handed to the construction and must
    // outlive this follower.
    explicit CopyingFollower(const FeaturePyramid& building) : building_(building) {}

    // Takes the copy inside the call, since a later one could hide a level told before its values
    // were final. The two vectors are changed without a lock, so calls must not overlap.
    void levelsDone(const std::vector<int>& levels) override {
        for (int l : levels) {
            told_.push_back(l);
            // Levels may come in any order, and the vector only ever grows: level 5 first makes
            // six entries, and level 2 then fills its slot without a resize.
            copies_.resize(std::max(copies_.size(), static_cast<size_t>(l) + 1));
            copies_[static_cast<size_t>(l)] = copyOf(building_.maps[static_cast<size_t>(l)]);
        }
    }
    // Returning false reports that no work was done; the count is all the test needs.
    bool runOne() override {
        ++asked_;
        return false;
    }

    std::vector<int> told_;
    std::vector<FeatureMap> copies_;
    std::atomic<int> asked_{0};

private:
    const FeaturePyramid& building_;
};

TestImage testImage(int rows, int cols) { return randomImage(rows, cols, 7); }

TEST(LevelFollower, IsToldEveryLevelOnceWithItsFinalValues) {
    struct Case {
        int rows, cols, threads;
        std::size_t workingBytes;  // small: the chains start one after the other
    };
    // 1 << 16 is 65536 bytes, less than the 240 x 320 x 3 = 230400 bytes of that case's pixels;
    // 128 << 20 is 134217728.
    const Case cases[] = {{97, 131, 1, std::size_t(128) << 20}, {97, 131, 0, std::size_t(128) << 20},
                          {240, 320, 0, std::size_t(1) << 16},  {240, 320, 2, std::size_t(128) << 20},
                          {12, 9, 0, std::size_t(128) << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", threads " +
                     std::to_string(c.threads) + ", working bytes " + std::to_string(c.workingBytes));
        const auto image = testImage(c.rows, c.cols);
        PyramidOptions options;
        options.parallelism = Parallelism(c.threads);
        options.workingBytes = c.workingBytes;
        FeaturePyramid pyramid;
        CopyingFollower follower(pyramid);
        options.follower = &follower;
        // This overload fills the caller's pyramid, which lets the follower read the maps while
        // the construction is still running.
        drovan::buildFeaturePyramid(image.view(), 8, 10, 5, 4, options, pyramid);
        // The yardstick: the same image and arguments, with default options and no follower.
        const FeaturePyramid alone = drovan::buildFeaturePyramid(image.view(), 8, 10, 5, 4, PyramidOptions());

        // Sorting drops the order of telling but keeps repeats, so {2, 0, 1} passes while {0, 1,
        // 1, 2} or a missing level fails.
        std::vector<int> told = follower.told_;
        std::sort(told.begin(), told.end());
        std::vector<int> every(static_cast<size_t>(alone.numlevels));
        for (int l = 0; l < alone.numlevels; ++l) {
            every[static_cast<size_t>(l)] = l;
        }
        EXPECT_EQ(told, every) << "every level once";
        // Must stop the test on a mismatch, because the loop below indexes the copies by level.
        ASSERT_EQ(follower.copies_.size(), alone.maps.size());
        for (size_t l = 0; l < alone.maps.size(); ++l) {
            // A level told too early differs here even if its map is right by the end, which the
            // next check looks at.
            EXPECT_EQ(firstDifference(follower.copies_[l], alone.maps[l]), "") << "level " << l << " when told";
            EXPECT_EQ(firstDifference(pyramid.maps[l], alone.maps[l]), "") << "level " << l;
        }
        if (c.threads == 1) {
            EXPECT_EQ(follower.asked_.load(), 0) << "a lone thread has no idle moment";
        }
    }
}

// A follower whose work fails, or meets the construction's stop: the
// construction ends with that failure once its running tasks have, or
// completes with every level when no thread was idle after it failed.
TEST(LevelFollower, AFailingOrStoppingFollowerEndsTheConstruction) {
    const auto image = testImage(240, 320);
    for (bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "stop" : "failure");
        // Shared by the follower, which sets it, and the stop condition; each round gets a fresh
        // one that starts false.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        struct Failing : drovan::LevelFollower {
            std::shared_ptr<std::atomic<bool>> flag;
            bool stops = false;
            // Holds back the failure or stop until at least one level has been told; atomic
            // because the two methods may run on different threads.
            std::atomic<bool> levels{false};
            void levelsDone(const std::vector<int>&) override { levels = true; }
            bool runOne() override {
                if (!levels) {
                    return false;
                }
                // Raises the flag without throwing, so the exception has to come from the
                // construction noticing its stop condition.
                if (stops) {
                    *flag = true;
                    return false;
                }
                throw std::runtime_error("follower failed");
            }
        } follower;
        follower.flag = flag;
        follower.stops = stops;
        PyramidOptions options;
        options.parallelism = Parallelism(0).stoppedBy(drovan::StopCondition(flag, std::nullopt));
        options.follower = &follower;
        FeaturePyramid pyramid;
        try {
            drovan::buildFeaturePyramid(image.view(), 8, 10, 5, 4, options, pyramid);
            // Reached only when nothing was thrown, and then the pyramid must be complete, bit for
            // bit.
            const FeaturePyramid alone = drovan::buildFeaturePyramid(image.view(), 8, 10, 5, 4, PyramidOptions());
            for (size_t l = 0; l < alone.maps.size(); ++l) {
                EXPECT_EQ(firstDifference(pyramid.maps[l], alone.maps[l]), "") << "level " << l;
            }
        } catch (const drovan::Stopped&) {
            // Caught ahead of runtime_error, so a stop is never judged by the message check below.
            EXPECT_TRUE(stops);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(stops);
            // The text tells the follower's own exception from another runtime_error.
            EXPECT_EQ(std::string(error.what()), "follower failed");
        }
    }
}

}  // namespace
