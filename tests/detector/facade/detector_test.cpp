// The C++ interface: the reference detections of the real models and
// photos, errors as exceptions, refused images, memory limits, and
// detections from many threads at once.
#include "drovan/detector.hpp"

#include "detector/facade/real_cases.h"
#include "support/forked_child.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using drovan::Detection;
using namespace realcases;

// A detections file of the shared reference results: the count, then rows x1
// y1 x2 y2 score from the last detection to the first.
std::vector<std::array<double, 5>> referenceRows(const std::string& path) {
    std::ifstream file(path);
    int count = 0;
    file >> count;
    // The count stays 0 when the file cannot be opened, so the rows are then empty and the check
    // at the end reports the path. Rows that a short file leaves unread hold zeros.
    std::vector<std::array<double, 5>> rows(static_cast<size_t>(count));
    // Filling from the back undoes the file's order, so that row i belongs to found[i]: with a
    // count of 3, the first line read goes to rows[2] and the last one to rows[0].
    for (int i = count - 1; i >= 0; --i) {
        for (double& v : rows[static_cast<size_t>(i)]) {
            file >> v;
        }
    }
    // A stream that has failed once stays failed, so this single check covers a missing file, one
    // that is too short and a malformed number. It does not end the test; the caller still gets
    // the rows.
    EXPECT_TRUE(file) << path;
    return rows;
}

// A value as the detections file prints it: six significant digits.
std::string printed(double value) {
    // A fresh stream prints with its default precision of 6, so 123.456789 becomes "123.457".
    // Comparing such texts allows exactly the rounding that the stored results went through,
    // without a tolerance to choose.
    std::ostringstream text;
    text << value;
    return text.str();
}

// People on the small street photo at the lowered threshold: a detection
// that finds some, for tests that compare another way of detecting with it.
struct PeopleOnTheStreet {
    // Members are initialised in the order of their declaration: the options need the detector,
    // and the detections need all three members above them. Reordering them would read members
    // that are not yet built.
    drovan::Detector detector{modelPath("inriaperson_final")};
    cv::Mat image = smallPhoto("000061");
    drovan::Options options = loweredOptions(detector);
    std::vector<Detection> found = detector.detect(image, options);
};

TEST(DetectorRealModels, FindsTheReferenceDetections) {
    REQUIRE_SHARED_DATA();
    for (const RealCase& c : kRealCases) {
        if (testdata::kSmallFixtures && !firstOfItsPhoto(c)) {
            continue;
        }
        SCOPED_TRACE(std::string(c.model) + " on " + c.image);
        const drovan::Detector detector(modelPath(c.model));
        // No options are passed, so the stored results are those of the default options, unlike
        // the tests that lower the threshold.
        const std::vector<Detection> found = detector.detect(cv::imread(imagePath(c.image)));
        const auto expected =
            referenceRows(testdata::sharedPath(std::string("expected/") + c.model + "__" + c.image + ".txt"));
        // This has to end the test on a mismatch, because the loop uses the index of a found
        // detection to read the expected rows as well.
        ASSERT_EQ(found.size(), expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            const Detection& d = found[i];
            const double values[5] = {d.x1, d.y1, d.x2, d.y2, d.score};
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(printed(values[k]), printed(expected[i][static_cast<size_t>(k)])) << "row " << i;
            }
            // The reference files hold no component, so just its lower bound can be checked here:
            // components are counted from 1.
            EXPECT_GE(d.component, 1);
        }
    }
}

TEST(DetectorRealModels, FloatAndDoubleImagesGiveTheSameDetections) {
    REQUIRE_SHARED_DATA();
    const PeopleOnTheStreet run;
    // Two empty lists would compare equal and prove nothing, so the run must have found somebody
    // before anything is compared with it.
    ASSERT_FALSE(run.found.empty());
    for (int depth : {CV_32F, CV_64F}) {
        // convertTo() without a scale changes the depth alone: the three channels stay, and a byte
        // of 200 becomes 200.0, not a fraction of 1.
        cv::Mat converted;
        run.image.convertTo(converted, depth);
        expectSameDetections(run.detector.detect(converted, run.options), run.found);
    }
    // A view into a larger image, rows not contiguous, reads the same pixels.
    const cv::Rect inside(3, 0, run.image.cols, run.image.rows);
    // The view starts 3 columns in and leaves 4 black columns on its right. At 3 bytes a pixel, a
    // row of the larger image is 21 bytes longer than a row of the view, so a reader that took the
    // rows as contiguous would drift by 21 bytes with every row.
    cv::Mat wider(run.image.rows, run.image.cols + 7, CV_8UC3, cv::Scalar::all(0));
    run.image.copyTo(wider(inside));
    expectSameDetections(run.detector.detect(wider(inside), run.options), run.found);
}

TEST(Detector, ImagesItCannotWorkOnThrow) {
    const std::string dir = testdata::scratchDir("detector_images");
    const drovan::Detector detector(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    // Apart from the empty image, each entry is wrong in its channels or in its depth: one or four
    // channels of 8 bits, then three channels of 16-bit or signed 8-bit values. The last has an
    // accepted depth, float, which does not make up for its single channel.
    const std::vector<cv::Mat> refused = {
        cv::Mat(),
        cv::Mat(40, 40, CV_8UC1, cv::Scalar::all(9)),
        cv::Mat(40, 40, CV_8UC4, cv::Scalar::all(9)),
        cv::Mat(40, 40, CV_16UC3, cv::Scalar::all(9)),
        cv::Mat(40, 40, CV_8SC3, cv::Scalar::all(9)),
        cv::Mat(40, 40, CV_32FC1, cv::Scalar::all(9)),
    };
    for (const cv::Mat& image : refused) {
        SCOPED_TRACE("type " + std::to_string(image.type()) + (image.empty() ? " empty" : ""));
        EXPECT_THROW(detector.detect(image), drovan::Error);
    }
    // A matrix of three dimensions has an accepted type but no rows and columns; OpenCV sets both
    // to -1. A check of the type alone would let it through.
    const int sizes[3] = {4, 4, 4};
    EXPECT_THROW(detector.detect(cv::Mat(3, sizes, CV_8UC3, cv::Scalar::all(0))), drovan::Error);
    // The same size with an accepted type passes, which shows that the refusals above come from
    // the type and the shape, not from 40 x 40 being too small for the model.
    EXPECT_NO_THROW(detector.detect(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9))));
}

// Options that no detection can use are refused by both entry points in
// the words that every interface of the library shares.
TEST(Detector, ThresholdsAndOverlapsNoDetectionCanUseThrowInTheSharedWords) {
    const std::string dir = testdata::scratchDir("detector_options");
    const drovan::Detector detector(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    const cv::Mat image(40, 40, CV_8UC3, cv::Scalar::all(9));
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::optional<float> threshold;
        double overlap;
        std::string error;  // "" when accepted
    };
    // The accepted rows sit on the very edges: -0.0 compares equal to 0, and the largest finite
    // floats of both signs are still finite. The message for 1.0000001 must keep all its digits,
    // since six significant ones would print a puzzling '1'.
    const std::vector<Case> cases = {
        {std::nanf(""), 0.5, "threshold takes a finite number, not 'nan'"},
        {inf, 0.5, "threshold takes a finite number, not 'inf'"},
        {-inf, 0.5, "threshold takes a finite number, not '-inf'"},
        {std::nullopt, std::nan(""), "overlap takes a number from 0 to 1, not 'nan'"},
        {std::nullopt, 5.0, "overlap takes a number from 0 to 1, not '5'"},
        {std::nullopt, -1.0, "overlap takes a number from 0 to 1, not '-1'"},
        {std::nullopt, 1.0000001, "overlap takes a number from 0 to 1, not '1.0000001'"},
        {std::nullopt, -0.0, ""},
        {std::nullopt, 1.0, ""},
        {std::numeric_limits<float>::max(), 0.0, ""},
        {-std::numeric_limits<float>::max(), 0.3, ""},
    };
    for (const Case& c : cases) {
        drovan::Options options;
        options.threshold = c.threshold;
        options.overlap = c.overlap;
        SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
        // Entry 0 is the call on one detector, entry 1 the call on a list, here the same detector
        // twice. Both must give the same words.
        for (int entry = 0; entry < 2; ++entry) {
            try {
                if (entry == 0) {
                    detector.detect(image, options);
                } else {
                    drovan::detectAll({&detector, &detector}, image, options);
                }
                // Reached when nothing was thrown, so it fails for each row that names an error.
                // The handler below covers the reverse: an accepted row has an empty text, which
                // no thrown message should match.
                EXPECT_EQ(c.error, "") << "entry " << entry << " accepted it";
            } catch (const drovan::Error& e) {
                EXPECT_EQ(e.what(), c.error) << "entry " << entry;
            }
        }
    }
    drovan::Options refused;
    refused.overlap = 2.0;
    EXPECT_THROW(detector.detect(image, refused), drovan::Error);
    EXPECT_NO_THROW(detector.detect(image)) << "a refused call left the detector unusable";
}

// Weights that are each finite can sum beyond what a float holds; such
// placements are no detections, so no caller ever sees an infinite score.
TEST(Detector, ScoresBeyondTheFloatRangeAreNeverReported) {
    const std::string dir = testdata::scratchDir("detector_huge_scores");
    cv::Mat image(64, 64, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    drovan::Options options;
    // A threshold this low keeps practically any finite score, so what is left out is left out for
    // its value and not for being weak.
    options.threshold = -1e30f;
    // A float holds up to about 3.4e38. One weight of 3e38 fits, but two of them add up to 6e38,
    // which is infinite as a float. The weight of 1 is the control that shows the image gives
    // candidates.
    for (const double weight : {1.0, 3e38}) {
        matfixture::ModelContents contents = matfixture::tinyGrammar();
        for (matfixture::FilterContents& filter : contents.filters) {
            std::fill(filter.w.begin(), filter.w.end(), weight);
        }
        const drovan::Detector detector(matfixture::writeModelFileIn(dir, "weights.mat", contents));
        const std::vector<drovan::Detection> found = detector.detect(image, options);
        // With the huge weights an empty result is correct, so the demand for detections is made
        // for the weight of 1 alone; the loops below then check whatever was reported.
        if (weight == 1.0) {
            EXPECT_FALSE(found.empty()) << "the image gives no candidates at all";
        }
        for (const drovan::Detection& d : found) {
            EXPECT_TRUE(std::isfinite(d.score)) << "weights " << weight;
        }
        for (const std::vector<drovan::Detection>& model : drovan::detectAll({&detector}, image, options)) {
            for (const drovan::Detection& d : model) {
                EXPECT_TRUE(std::isfinite(d.score)) << "weights " << weight << ", all together";
            }
        }
    }
}

// A grammar in which a symbol depends on itself has scores that mean
// nothing: the detector refuses it as it loads, and says so only through
// the exception.
TEST(Detector, CyclicGrammarThrowsAndPrintsNothing) {
    const std::string dir = testdata::scratchDir("detector_cyclic");
    // Part A's rule leads back to the start, or to part A itself; or part A
    // has two structural rules, on its filter and on itself one octave finer,
    // so that every turn of the cycle asks for its maps an octave further
    // down.
    const matfixture::RuleContents partA = matfixture::tinyGrammar().rules[2][0];
    // Symbols are numbered from 1 while the rule lists are indexed from 0: rules[2] holds the
    // rules of symbol 3, part A. A right-hand side of {1} therefore leads to the start, and {3}
    // back to part A.
    matfixture::RuleContents backToStart = partA;
    backToStart.rhs = {1};
    matfixture::RuleContents toItself = partA;
    toItself.rhs = {3};
    // Copied from a structural rule of the start to keep its other fields valid; what ties it to
    // part A is the left-hand side 3, and {4} is the symbol of the part's filter.
    matfixture::RuleContents onFilter = matfixture::tinyGrammar().rules[0][1];
    onFilter.lhs = 3;
    onFilter.i = 1;
    onFilter.rhs = {4};
    matfixture::RuleContents finerItself = onFilter;
    finerItself.i = 2;
    finerItself.rhs = {3};
    // The third number of the anchor puts the part one octave finer; the shift in the first two
    // stays 0.
    finerItself.anchors = {{0, 0, 1}};
    struct Case {
        const char* name;
        std::vector<matfixture::RuleContents> partRules;
    };
    for (const Case& c : {Case{"back_to_start", {backToStart}}, Case{"to_itself", {toItself}},
                          Case{"to_itself_an_octave_finer", {onFilter, finerItself}}}) {
        SCOPED_TRACE(c.name);
        matfixture::ModelContents contents = matfixture::tinyGrammar();
        contents.rules[2] = c.partRules;
        const std::string path = matfixture::writeModelFileIn(dir, std::string(c.name) + ".mat", contents);
        // Both captures must be ended on every way through the loop body, because GoogleTest
        // allows one capture of a stream at a time. Hence the failures in between are recorded
        // without leaving the test.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            drovan::Detector detector(path);
            ADD_FAILURE() << "accepted";
        } catch (const drovan::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Model file <" + path + ">: Cycle detected in grammar!");
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The same grammar with its rules untouched loads and detects, so the refusals above are due
    // to the replaced rules.
    const drovan::Detector intact(matfixture::writeModelFileIn(dir, "intact.mat", matfixture::tinyGrammar()));
    EXPECT_NO_THROW(intact.detect(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9))));
}

TEST(Detector, DetectionBeyondItsMemoryLimitThrowsNamingBoth) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector detector(modelPath("inriaperson_final"));
    const cv::Mat image = smallPhoto("000061");
    drovan::Options options = loweredOptions(detector);
    options.memoryLimit = std::size_t(4) << 20;
    try {
        detector.detect(image, options);
        ADD_FAILURE() << "a detection fitted in 4 MiB";
    } catch (const drovan::Error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("needs"), std::string::npos) << message;
        EXPECT_NE(message.find("4 MiB"), std::string::npos) << message;
    }
    // The detector works on afterwards.
    options.memoryLimit = 0;
    // A limit of 0 does not mean zero bytes: the same detection that was refused with 4 MiB now
    // runs.
    EXPECT_FALSE(detector.detect(image, options).empty());
    EXPECT_GT(drovan::defaultMemoryLimit(), std::size_t(1) << 28);
}

// The working memory that a detection says it needs, in MiB, when its limit
// is one byte.
long neededMebibytes(const drovan::Detector& detector, const cv::Mat& image) {
    // No detection fits in one byte, so the call is expected to fail and its message to carry the
    // need. The result is -1 if it does not throw or if the message does not begin as the pattern
    // says.
    drovan::Options options;
    options.memoryLimit = 1;
    try {
        detector.detect(image, options);
    } catch (const drovan::Error& e) {
        long mebibytes = -1;
        return std::sscanf(e.what(), "the detection needs %ld MiB", &mebibytes) == 1 ? mebibytes : -1;
    }
    return -1;
}

// DROVAN_REFERENCE_PATHS=1 makes every detection take the reference paths:
// they keep every map, so they need more memory, and they find the same.
// The environment changes in a child process, which has a single thread.
TEST(Detector, ReferencePathsSwitchKeepsEveryMapAndFindsTheSame) {
    REQUIRE_SHARED_DATA();
    const PeopleOnTheStreet run;
    ASSERT_FALSE(run.found.empty());
    // Taken in the parent, before the variable is set, as the value that the child's need must
    // exceed.
    const long fastNeed = neededMebibytes(run.detector, run.image);
    ASSERT_GT(fastNeed, 0);
    // fork() copies the calling thread alone, and a lock that another thread holds at that moment
    // stays locked in the child. The state of the workers therefore matters before the fork.
    ASSERT_TRUE(forkedchild::everyWorkerHasStarted());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("DROVAN_REFERENCE_PATHS", "1", 1);
        const long referenceNeed = neededMebibytes(run.detector, run.image);
        const bool same = sameDetections(run.detector.detect(run.image, run.options), run.found);
        // Assertions made in the child would not reach the parent's test run, so the outcome
        // travels as an exit status: 1 if the need did not grow, which includes an unreadable need
        // of -1, 2 if the detections differ, 0 if all is well. _exit() skips the exit handlers and
        // static destructors that the child inherited.
        _exit(referenceNeed <= fastNeed ? 1 : same ? 0 : 2);
    }
    const int status = forkedchild::exitStatusOf(child);
    EXPECT_NE(status, 1) << "the switch did not change the paths";
    EXPECT_NE(status, 2) << "the reference paths found other detections";
    EXPECT_EQ(status, 0);
}

TEST(DetectorThreads, SixteenCallsAtOnceOnOneDetectorAndOnTwoEachMatchTheirOwn) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const drovan::Detector cars(modelPath("car_final"));
    const cv::Mat street = smallPhoto("000061");
    const cv::Mat traffic = smallPhoto("000034");
    const std::vector<Detection> peopleAlone = people.detect(street, loweredOptions(people));
    const std::vector<Detection> carsAlone = cars.detect(traffic, loweredOptions(cars));
    ASSERT_FALSE(peopleAlone.empty());
    ASSERT_FALSE(carsAlone.empty());
    // Sized before any thread starts, so the vector does not move its elements; each thread writes
    // its own element, which needs no lock.
    std::vector<std::vector<Detection>> results(16);
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(gate);
                // The condition is checked under the lock, so a thread that gets here after the
                // gate was opened goes straight on instead of waiting for a notification that has
                // already passed.
                opened.wait(lock, [&] { return open; });
            }
            // Ten calls go to the people detector (0 to 4, then the even ones) and six to the
            // cars. The comparison after the join repeats this condition and must change with it.
            const bool person = t % 2 == 0 || t < 4;
            drovan::Options options = loweredOptions(person ? people : cars);
            // One to four threads: call 5 asks for 2, call 7 for 4. Even calls alone would ask for
            // 1 or 3; calls 1 and 3 add 2 and 4 for the people detector.
            options.threads = 1 + t % 4;
            results[t] = person ? people.detect(street, options) : cars.detect(traffic, options);
        });
    }
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
    for (int t = 0; t < 16; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        expectSameDetections(results[t], (t % 2 == 0 || t < 4) ? peopleAlone : carsAlone);
    }
}

TEST(DetectAll, EqualsOneDetectPerDetector) {
    REQUIRE_SHARED_DATA();
    std::vector<drovan::Detector> detectors;
    for (const char* name : {"person_final", "inriaperson_final", "bicycle_final", "bus_final", "car_final"}) {
        detectors.emplace_back(modelPath(name));
    }
    std::vector<const drovan::Detector*> pointers;
    // The addresses are taken once the vector is complete, since growing it can move the detectors
    // and leave earlier pointers dangling.
    for (const drovan::Detector& d : detectors) {
        pointers.push_back(&d);
    }
    const cv::Mat image = smallPhoto("000084");
    const std::vector<std::vector<Detection>> all = drovan::detectAll(pointers, image);
    ASSERT_EQ(all.size(), detectors.size());
    for (size_t k = 0; k < detectors.size(); ++k) {
        SCOPED_TRACE(detectors[k].path());
        expectSameDetections(all[k], detectors[k].detect(image));
    }
    EXPECT_TRUE(drovan::detectAll({}, image).empty());
}

TEST(Detector, MovedDetectorKeepsItsModel) {
    const std::string dir = testdata::scratchDir("detector_move");
    drovan::Detector first(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    drovan::Detector second(std::move(first));
    EXPECT_EQ(second.className(), "fixture");
    // This is a second move construction, not an assignment, despite the equals sign. The class
    // name and the threshold checked around it are those of the small fixture model, carried
    // through both moves.
    drovan::Detector third = std::move(second);
    EXPECT_EQ(third.threshold(), -0.5f);
    EXPECT_STREQ(drovan::version(), "0.2.7");
}

}  // namespace
