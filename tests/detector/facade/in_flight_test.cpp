// Images in flight: results handed back in submission order, each what
// detectAll() finds on the image alone; a failure stays with its image; a
// stop ends the images in flight; the memory limit holds for all of them
// together.
#include "drovan/in_flight.hpp"

#include "detector/facade/real_cases.h"
#include "support/memory_need.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace realcases;
using drovan::DetectionsInFlight;
using drovan::FlightResult;
using drovan::FlightSettings;

// Photos of very different sizes, so that a later one finishes long before
// an earlier one.
std::vector<cv::Mat> photosOfManySizes() {
    const cv::Mat photo = smallPhoto("000061");
    std::vector<cv::Mat> images;
    // The largest image goes first: at 1.2 it has 16 times the pixels of the one at 0.3 that
    // follows it, so results handed out as they finish would come in the wrong order.
    for (const double scale : {1.2, 0.3, 0.5, 0.25, 0.7, 0.35}) {
        cv::Mat resized;
        cv::resize(photo, resized, cv::Size(), scale, scale, cv::INTER_AREA);
        images.push_back(resized);
    }
    return images;
}

// ensures: every image submitted, the results taken as the window allows,
//          in the order they came back.
std::vector<FlightResult> runAll(DetectionsInFlight& flight, const std::vector<DetectionsInFlight::Loader>& loaders) {
    std::vector<FlightResult> results;
    for (const DetectionsInFlight::Loader& load : loaders) {
        // Taking the oldest result makes room before the next submission, so no image is submitted
        // to a full window. Since results are appended as they are handed out, results[i] can be
        // compared with image i.
        if (flight.full()) {
            results.push_back(flight.next());
        }
        flight.submit(load);
    }
    while (!flight.empty()) {
        results.push_back(flight.next());
    }
    return results;
}

std::vector<DetectionsInFlight::Loader> loadersOf(const std::vector<cv::Mat>& images) {
    std::vector<DetectionsInFlight::Loader> loaders;
    for (const cv::Mat& image : images) {
        // The loader holds its own matrix header, which shares the pixels by reference count. It
        // stays usable after this function has returned and does not depend on the vector it was
        // made from.
        loaders.push_back([image] { return image; });
    }
    return loaders;
}

int threadsOfThisProcess() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            // The directory has one entry for each thread of the process, besides "." and "..",
            // which the comparison leaves out. If it cannot be opened, the count is 0.
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

TEST(DetectionsInFlight, ResultsComeInSubmissionOrderAsEachImageAloneGivesThem) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const std::vector<const drovan::Detector*> detectors = {&people};
    const drovan::Options options = loweredOptions(people);
    const std::vector<cv::Mat> images = photosOfManySizes();
    // Indexed by image, then by detector, then by detection; the window's results are compared
    // along the same indices.
    std::vector<std::vector<std::vector<drovan::Detection>>> alone;
    for (const cv::Mat& image : images) {
        alone.push_back(drovan::detectAll(detectors, image, options));
    }
    ASSERT_FALSE(alone[0][0].empty());

    struct Case {
        const char* name;
        FlightSettings settings;
    };
    // The settings are the images in flight, the threads in all, the threads of each image and the
    // thresholds, with 0 or an empty list leaving the choice to the library. Eight places for six
    // images means that the window does not fill and runAll() takes all its results at the end.
    const std::vector<Case> cases = {
        {"one at a time", {1, 1, 0, {}}},
        {"two images, three threads", {2, 3, 0, {}}},
        {"more images than submitted", {8, 4, 0, {}}},
        {"chosen from the machine", {}},
        {"two threads each", {3, 0, 2, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectionsInFlight flight(detectors, options, c.settings);
        EXPECT_TRUE(flight.empty());
        const std::vector<FlightResult> results = runAll(flight, loadersOf(images));
        ASSERT_EQ(results.size(), images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE("image " + std::to_string(i));
            // The message is evaluated just when the check fails, that is when an error is
            // present, so reading through it here does not touch an empty error.
            EXPECT_FALSE(results[i].error) << results[i].error->what();
            EXPECT_EQ(results[i].image.size(), images[i].size());
            ASSERT_EQ(results[i].detections.size(), detectors.size());
            for (size_t k = 0; k < detectors.size(); ++k) {
                expectSameDetections(results[i].detections[k], alone[i][k]);
            }
        }
    }
}

TEST(DetectionsInFlight, EachDetectorTakesItsOwnThreshold) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const drovan::Detector persons(modelPath("person_final"));
    const cv::Mat image = smallPhoto("000061");
    const float low = people.threshold() - kLowering;
    FlightSettings settings;
    settings.images = 2;
    // One entry for each detector, in their order. The empty one leaves the second detector at its
    // own threshold, which is why its result is compared below with a detection without options.
    settings.thresholds = {low, std::nullopt};
    DetectionsInFlight flight({&people, &persons}, drovan::Options(), settings);
    const std::vector<FlightResult> results = runAll(flight, loadersOf({image}));
    ASSERT_EQ(results.size(), 1u);
    drovan::Options lowered;
    lowered.threshold = low;
    expectSameDetections(results[0].detections[0], people.detect(image, lowered));
    expectSameDetections(results[0].detections[1], persons.detect(image));
}

// One failing image among good ones: its result holds the error, in the
// words of what failed; the others are detected as ever.
TEST(DetectionsInFlight, AFailureIsThatImagesResultOnly) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const drovan::Options options = loweredOptions(people);
    const cv::Mat good = smallPhoto("000061");
    const std::vector<drovan::Detection> expected = people.detect(good, options);
    struct Case {
        const char* name;
        DetectionsInFlight::Loader load;
        const char* error;  // what the error says (a part of it); nullptr: none, and no detection
    };
    // The failures come from different places: exceptions thrown inside the loader, of three
    // different types, and an image that loads but that the detector refuses. OpenCV's comes from
    // cutting 5 x 5 pixels out of a 2 x 2 matrix. An empty image is no failure: it gives neither
    // an error nor detections.
    const std::vector<Case> cases = {
        {"the loader's Error", []() -> cv::Mat { throw drovan::Error("unreadable here"); }, "unreadable here"},
        {"OpenCV's failure", [] { return cv::Mat(cv::Mat(2, 2, CV_8UC3), cv::Rect(0, 0, 5, 5)); }, "roi.width"},
        {"memory that ran out", []() -> cv::Mat { throw std::bad_alloc(); }, "out of memory"},
        {"an image the detector cannot read", [] { return cv::Mat(40, 40, CV_8UC1, cv::Scalar(9)); },
         "the image must have three channels of 8-bit, float or double depth"},
        {"nothing to detect in", [] { return cv::Mat(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With room for three images, the good ones before and after share the window with the
        // failing one.
        DetectionsInFlight flight({&people}, options, {3, 0, 0, {}});
        const std::vector<FlightResult> results =
            runAll(flight, {[good] { return good; }, c.load, [good] { return good; }});
        ASSERT_EQ(results.size(), 3u);
        for (const size_t i : {0u, 2u}) {
            ASSERT_FALSE(results[i].error) << results[i].error->what();
            expectSameDetections(results[i].detections[0], expected);
        }
        const FlightResult& failed = results[1];
        EXPECT_TRUE(failed.detections.empty());
        if (c.error) {
            ASSERT_TRUE(failed.error);
            EXPECT_NE(std::string(failed.error->what()).find(c.error), std::string::npos) << failed.error->what();
        } else {
            EXPECT_FALSE(failed.error);
            EXPECT_TRUE(failed.image.empty());
        }
    }
}

// The detections running together stay within the memory limit: with room
// for one image at a time they still all come out right, and an image that
// alone needs more than the limit fails as detectAll() fails on it.
TEST(DetectionsInFlight, TheMemoryLimitHoldsForTheImagesTogether) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const cv::Mat small = smallPhoto("000061");
    // Tiled rather than resized: OpenCV's own threads would run beside the
    // window's under ThreadSanitizer, which cannot see their synchronisation.
    cv::Mat large;
    // Nine copies of the photo, three times its width and height, so that its need lies clearly
    // above that of one copy.
    cv::repeat(small, 3, 3, large);
    drovan::Options options = loweredOptions(people);
    // Halfway between what the small image needs and what the large one does.
    const std::size_t smallNeed = testdata::smallestLimitFor(people, small.size());
    const std::size_t largeNeed = testdata::smallestLimitFor(people, large.size());
    ASSERT_LT(smallNeed, largeNeed);
    // If the needs were 100 and 500 MiB, the limit would be 300: the small image fits and the
    // large one does not. The assertion above also keeps the unsigned subtraction from wrapping
    // round.
    options.memoryLimit = smallNeed + (largeNeed - smallNeed) / 2;
    std::string largeError;
    try {
        people.detect(large, options);
    } catch (const drovan::Error& e) {
        // The expected words are taken from a plain detection under the same limit, so the window
        // is held to the same message without spelling it out here.
        largeError = e.what();
    }
    ASSERT_FALSE(largeError.empty()) << "the large image must not fit the limit";
    const std::vector<drovan::Detection> expected = people.detect(small, options);

    // The settings allow four images at once; it is the memory limit that has to hold them back.
    // The large one is second, so that small ones follow a failure.
    DetectionsInFlight flight({&people}, options, {4, 4, 0, {}});
    const std::vector<FlightResult> results = runAll(flight, loadersOf({small, large, small, small, small}));
    ASSERT_EQ(results.size(), 5u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        if (i == 1) {
            ASSERT_TRUE(results[i].error);
            EXPECT_EQ(std::string(results[i].error->what()), largeError);
        } else {
            ASSERT_FALSE(results[i].error) << results[i].error->what();
            expectSameDetections(results[i].detections[0], expected);
        }
    }
}

// A stop while several images are in flight ends them all with the stopped
// detection's error; the window then ends and leaves no thread behind.
TEST(DetectionsInFlight, AStopEndsEveryImageInFlightAndLeavesNoThread) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("person_final"));
    cv::Mat large;
    cv::repeat(cv::imread(imagePath("000061")), 2, 2, large);
    // The library's own pool starts with the first detection and stays.
    people.detect(smallPhoto("000084"));
    const int threadsBefore = threadsOfThisProcess();
    drovan::StopSource stop;
    drovan::Options options;
    options.stop = stop.token();
    // Loaders run on threads of the window while this thread reads the count, hence the atomic.
    // The count and the image are declared outside the block, so they outlive the window whose
    // loaders refer to them.
    std::atomic<int> loaded{0};
    const DetectionsInFlight::Loader load = [&] {
        ++loaded;
        return large;
    };
    {
        // The block ends the window's life before the threads are counted again; its destructor
        // has to have finished with them by then.
        DetectionsInFlight flight({&people}, options, {3, 3, 0, {}});
        for (int i = 0; i < 3; ++i) {
            flight.submit(load);
        }
        // A stop before this point could catch an image that is not yet loaded, which is the case
        // tested separately at the end of the block. The pause after the loop gives the detections
        // time to get under way.
        while (loaded < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.requestStop();
        while (!flight.empty()) {
            const FlightResult result = flight.next();
            ASSERT_TRUE(result.error);
            EXPECT_EQ(std::string(result.error->what()), "the detection was stopped");
        }
        // Submitted after the stop: its result says so at once, unloaded.
        flight.submit(load);
        const FlightResult late = flight.next();
        ASSERT_TRUE(late.error);
        EXPECT_EQ(std::string(late.error->what()), "the detection was stopped");
        // Still 3, so the loader of the late submission was not called.
        EXPECT_EQ(loaded.load(), 3);
    }
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore) << "threads of the window are left";
}

// settle() returns only once every submitted image is loaded and detected:
// what a caller relies on before it starts detections of its own.
TEST(DetectionsInFlight, SettleWaitsForEverySubmittedImage) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    cv::Mat small;
    cv::resize(smallPhoto("000061"), small, cv::Size(), 0.3, 0.3, cv::INTER_AREA);
    DetectionsInFlight flight({&people}, drovan::Options(), {3, 3, 1, {}});
    std::atomic<int> loaded{0};
    for (int i = 0; i < 3; ++i) {
        flight.submit([&loaded, small, i] {
            // The loads finish about 0, 40 and 80 ms after they start. A settle() that waited for
            // the first image alone would return with fewer than three counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
            ++loaded;
            return small;
        });
    }
    flight.settle();
    EXPECT_EQ(loaded.load(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        // A timeout of zero asks whether the next result is ready without waiting for it, so it
        // holds for each image only if settle() has really waited.
        EXPECT_TRUE(flight.waitForNext(std::chrono::milliseconds(0)));
        EXPECT_FALSE(flight.next().error);
    }
    flight.settle();  // with nothing in flight it returns at once
}

TEST(DetectionsInFlight, RefusesOptionsNoDetectionCanUse) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    drovan::Options badOverlap;
    badOverlap.overlap = 1.5;
    // The constructor itself throws, before any image is submitted, so wrong options do not come
    // back as the error of each image.
    EXPECT_THROW(DetectionsInFlight({&people}, badOverlap), drovan::Error);
    FlightSettings badThreshold;
    // The overlap above came in through the options; this value comes through the list of
    // thresholds per detector, which must be checked as well.
    badThreshold.thresholds = {std::numeric_limits<float>::infinity()};
    EXPECT_THROW(DetectionsInFlight({&people}, drovan::Options(), badThreshold), drovan::Error);
}

TEST(FlightShape, ChosenFromTheCpusAndWhatEachDetectionNeeds) {
    constexpr std::size_t MiB = std::size_t(1) << 20;
    // Far above what any row needs, so that in the rows using it the CPUs or the window's own
    // memory decide.
    constexpr std::size_t plenty = std::size_t(64) << 30;
    struct Case {
        const char* name;
        int cpus;
        std::size_t memoryLimit;
        std::size_t detectionBytes;
        int images, threadsPerImage;
    };
    // The rows fit one image for every four CPUs begun, cut down to what memory holds: 13 CPUs ask
    // for four. With 64 CPUs and 170 MiB each, six images fit the window's memory and a seventh
    // does not. A limit of 340 MiB holds two of 170 exactly. The result does not fall below one
    // image, even when that one exceeds the limit.
    const std::vector<Case> cases = {
        {"one CPU", 1, plenty, 170 * MiB, 1, 1},
        {"two CPUs: one image on both", 2, plenty, 170 * MiB, 1, 2},
        {"four CPUs: one image on all", 4, plenty, 170 * MiB, 1, 4},
        {"five CPUs: two images", 5, plenty, 170 * MiB, 2, 3},
        {"eleven CPUs: three images, a thread more than the CPUs", 11, plenty, 170 * MiB, 3, 4},
        {"12 CPUs: three images of four", 12, plenty, 170 * MiB, 3, 4},
        {"13 CPUs: the threads divided rounding up", 13, plenty, 170 * MiB, 4, 4},
        {"13 CPUs, a person model's 224 MiB: four fit the window's memory", 13, plenty, 224 * MiB, 4, 4},
        {"13 CPUs, 300 MiB each: the window's memory allows three", 13, plenty, 300 * MiB, 3, 5},
        {"15 CPUs", 15, plenty, 170 * MiB, 4, 4},
        {"64 CPUs: the memory of the window bounds them", 64, plenty, 100 * MiB, 10, 7},
        {"64 CPUs, larger images", 64, plenty, 170 * MiB, 6, 11},
        {"64 CPUs, still larger images", 64, plenty, 300 * MiB, 3, 22},
        {"an image that alone needs more than the window's memory", 64, plenty, 2048 * MiB, 1, 64},
        {"a memory limit with room for one", 15, 300 * MiB, 170 * MiB, 1, 15},
        {"a memory limit with room for two", 15, 340 * MiB, 170 * MiB, 2, 8},
        {"a memory limit below one detection's need", 15, 100 * MiB, 170 * MiB, 1, 15},
        {"nothing needed: the CPUs alone", 15, plenty, 0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const drovan::FlightShape shape = drovan::flightShapeFor(c.cpus, c.memoryLimit, c.detectionBytes);
        EXPECT_EQ(shape.images, c.images);
        // The CPUs divided by the images, rounded up: 64 over 6 gives 11 and 64 over 3 gives 22.
        // The threads together may thus slightly outnumber the CPUs, as 3 times 22 is 66.
        EXPECT_EQ(shape.threadsPerImage, c.threadsPerImage);
    }
}

TEST(StartingImageThreads, AnEqualShareAmongTheImagesThatWillRunBesideIt) {
    struct Case {
        const char* name;
        int threads, images, undetected;
        long promised;
        int expected;
    };
    // Each row fits the threads divided, rounding up, by the undetected and promised images
    // together, taken as at least 1 and at most the images that may run. With 13 threads and 4
    // images, one undetected and one promised share them as 7; with 49 promised the divisor stops
    // at 4, which gives 4.
    const std::vector<Case> cases = {
        {"a lone image takes every thread", 13, 4, 1, 0, 13},
        {"the first of a run, the others promised", 13, 4, 1, 49, 4},
        {"the first of a run, none promised", 13, 4, 1, 0, 13},
        {"a few promised beside the first", 13, 4, 1, 1, 7},
        {"the window full", 13, 4, 8, 0, 4},
        {"the tail: two left", 13, 4, 2, 0, 7},
        {"promised images beyond what may run count no more", 13, 4, 3, 1000, 4},
        {"shares round up", 13, 3, 3, 0, 5},
        {"one thread for many images", 1, 4, 4, 0, 1},
        {"nothing counted is one image", 6, 2, 0, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drovan::startingImageThreads(c.threads, c.images, c.undetected, c.promised), c.expected);
    }
}

// The window takes the shape its settings give, or else the one chosen for
// each image from its threads, its memory limit and the image's need.
TEST(DetectionsInFlight, TakesTheShapeOfItsSettingsOrTheOneChosenForTheImage) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const std::size_t need = testdata::smallestLimitFor(people, cv::Size(640, 480));
    // The rows that expect four images hold only if memory is not what bounds them. If a
    // detection's need grows past a quarter of the window's memory, this says so before the rows
    // fail.
    ASSERT_LE(4 * need, drovan::kFlightMemory) << "four 640 x 480 detections fit the window's memory";
    drovan::Options withRoomForOne;
    // One and a half times the need: one detection fits and a second does not, whatever the need
    // is in bytes.
    withRoomForOne.memoryLimit = need + need / 2;
    struct Case {
        const char* name;
        drovan::Options options;
        FlightSettings settings;
        cv::Size size;
        int images, threadsPerImage, capacity;
    };
    // The 13 threads are given, so the expected shapes do not depend on the machine. Images or
    // threads per image that are given stand as they are, even for 6000 x 6000 pixels. A memory of
    // 2.5 needs leaves room for two images of 7 threads, and where both a memory and a limit are
    // set, the smaller one decides.
    const std::vector<Case> cases = {
        {"chosen", {}, {0, 13, 0, {}}, {640, 480}, 4, 4, 8},
        {"chosen, an image larger than the window's memory", {}, {0, 13, 0, {}}, {6000, 6000}, 1, 13, 8},
        {"chosen, under a limit with room for one", withRoomForOne, {0, 13, 0, {}}, {640, 480}, 1, 13, 8},
        {"images given", {}, {3, 13, 0, {}}, {640, 480}, 3, 5, 3},
        {"threads of each given", {}, {0, 13, 3, {}}, {640, 480}, 4, 3, 8},
        {"both given", {}, {5, 13, 2, {}}, {6000, 6000}, 5, 2, 5},
        {"chosen within a memory of its own with room for two", {}, {0, 13, 0, {}, 2 * need + need / 2},
         {640, 480}, 2, 7, 8},
        {"chosen within a memory of its own beyond the limit", withRoomForOne, {0, 13, 0, {}, 8 * need},
         {640, 480}, 1, 13, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetectionsInFlight flight({&people}, c.options, c.settings);
        // The height comes first here, while cv::Size is written with the width first. Nothing has
        // to be submitted to ask for a shape.
        const drovan::FlightShape shape = flight.shapeFor(c.size.height, c.size.width);
        EXPECT_EQ(shape.images, c.images);
        EXPECT_EQ(shape.threadsPerImage, c.threadsPerImage);
        // The capacity does not follow the shape of one image: it equals the number of images
        // where that is given, and is 8 in the rows that leave it open, even where one image runs
        // at a time.
        EXPECT_EQ(flight.capacity(), c.capacity);
    }
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process id of 0 asks for the mask of the calling thread.
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_GE(drovan::usableCpus(), 1);
    // An upper bound rather than an equality: the library may count fewer CPUs than the mask
    // allows.
    EXPECT_LE(drovan::usableCpus(), CPU_COUNT(&set));
}

}  // namespace
