// spotbatch's drawings and records as people read them: labels with the
// class and the score in a colour of the class, a legend, boxes cut to the
// image on request, a threshold per model, the time of video frames and the
// records as CSV.
#include "tools/spotbatch/spotbatch_support.h"
#include "drawing.h"

#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using batchtest::Json;
using batchtest::Launch;
using batchtest::Outcome;

namespace {

// Names the scratch folder after the running test, so that tests in this suite do not write over
// one another's files. GoogleTest gives no current test outside a running one, so call this from a
// test body or from SetUp, not while globals are being initialised.
std::string testScratch() {
    return testdata::scratchDir(std::string("spotbatch_readable_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Counts the pixels that equal the colour exactly: inRange takes both its bounds as inclusive, so
// passing the same colour twice lets only that colour through. Pixels blended with their
// surroundings, such as the smoothed edge of a letter, do not count.
int pixelsOfColour(const cv::Mat& picture, const cv::Scalar& colour) {
    cv::Mat same;
    cv::inRange(picture, colour, colour, same);
    return cv::countNonZero(same);
}

// The boxes and labels of one record, as the drawing takes them.
struct Drawn {
    std::string className;
    std::vector<drovan::Detection> found;
};

// Keeps the order of the records, so the classes are later drawn in the order in which the program
// reported them. A record without detections still gives an entry, with an empty list.
std::vector<Drawn> drawnOf(const std::vector<Json>& records) {
    std::vector<Drawn> drawn;
    for (const Json& r : records) {
        drawn.push_back({r.at("class").get<std::string>(), batchtest::detectionsOf(r)});
    }
    return drawn;
}

// Each entry passed on holds a pointer to the detections in drawn, not a copy. The loop must
// therefore go by reference: with a copy in d, the pointers would outlive the lists they point to
// before the drawing starts.
cv::Mat drawingOf(const cv::Mat& image, const std::vector<Drawn>& drawn, const drawing::ClassColours& colours,
                  bool legend) {
    std::vector<drawing::ClassDetections> found;
    for (const Drawn& d : drawn) {
        found.push_back({d.className, &d.found});
    }
    return drawing::drawnDetections(image, found, colours, legend);
}

}  // namespace

// ---------------------------------------------------------------------------
// The drawing's pieces
// ---------------------------------------------------------------------------

TEST(SpotbatchDrawing, LabelsGoOnTheBoxAndStayInsideTheImage) {
    // With these sizes a label fits wholly only if its top-left corner lies between (0, 0) and
    // (70, 66), that is 120 - 50 and 80 - 14. Several corners expected below are these limits.
    const cv::Size image(120, 80);
    const cv::Size label(50, 14);
    struct Case {
        const char* what;
        cv::Rect box;
        cv::Point expected;  // the label's top-left corner
    };
    // The label sits on the box's top edge if there is room: a box at y 40 gives 40 - 14 = 26. At
    // y 5 that would be -9, so the label starts at the box's own top, 5. The result is then moved
    // into the image: x 100 becomes 70, and y 150 - 14 = 136 becomes 66.
    const Case cases[] = {
        {"room above", {30, 40, 20, 20}, {30, 26}},
        {"no room above: just inside the top", {30, 5, 20, 20}, {30, 5}},
        {"over the top-left corner", {-40, -30, 60, 60}, {0, 0}},
        {"over the right edge", {100, 40, 60, 20}, {70, 26}},
        {"over the bottom edge, no room above", {10, 75, 30, 30}, {10, 61}},
        {"wholly right of and below the image", {200, 150, 20, 20}, {70, 66}},
        {"larger than the image", {-10, -10, 200, 200}, {0, 0}},
    };
    for (const Case& c : cases) {
        const cv::Rect place = drawing::labelPlace(c.box, label, image);
        EXPECT_EQ(place.size(), label) << c.what;
        EXPECT_EQ(place.tl(), c.expected) << c.what;
        // The intersection with the image equals the label's place only if no part of the label
        // lies outside.
        EXPECT_EQ(place & cv::Rect(cv::Point(0, 0), image), place) << c.what << ": the label is cut";
    }
    // A label wider and taller than the image starts at its corner.
    EXPECT_EQ(drawing::labelPlace({5, 5, 10, 10}, {300, 200}, image).tl(), cv::Point(0, 0));
}

// Scores have two decimals, rounded and not cut off (-1.306 gives -1.31), and trailing zeros stay.
// Negative scores are ordinary here, so the sign has to show.
TEST(SpotbatchDrawing, LabelsNameTheClassAndTheScore) {
    EXPECT_EQ(drawing::labelText("person", 0.531f), "person 0.53");
    EXPECT_EQ(drawing::labelText("car", -1.306f), "car -1.31");
    EXPECT_EQ(drawing::labelText("bus", 2.0f), "bus 2.00");
}

TEST(SpotbatchDrawing, EachClassOfARunHasAColourOfItsOwn) {
    // "person" is given twice, as when two models of a run find the same class. It must be listed
    // once, at its first place, so the order of the others is unchanged.
    const drawing::ClassColours colours({"person", "car", "person", "bus"});
    EXPECT_EQ(colours.classes(), (std::vector<std::string>{"person", "car", "bus"}));
    EXPECT_NE(colours.of("person"), colours.of("car"));
    EXPECT_NE(colours.of("person"), colours.of("bus"));
    EXPECT_NE(colours.of("car"), colours.of("bus"));
    // A class's colour does not depend on the other classes of the run.
    EXPECT_EQ(drawing::ClassColours({"bus", "person"}).of("bus"), colours.of("bus"));
    EXPECT_EQ(drawing::ClassColours({"car"}).of("car"), colours.of("car"));

    // Every box and label of a class in its colour: the label's background
    // fills its place, and the boxes of another class take none of it.
    const cv::Mat grey(160, 300, CV_8UC3, cv::Scalar(128, 128, 128));
    // The person's box spans x 20 to 60 and the car's 180 to 280, so neither drawing reaches the
    // other. The pixel counts below rely on this distance; moving the boxes closer could let a
    // label cover part of the other box.
    const std::vector<drovan::Detection> people = {{20, 40, 60, 100, 0.5f, 1}};
    const std::vector<drovan::Detection> cars = {{180, 40, 280, 100, -0.25f, 2}};
    const cv::Mat picture = drawing::drawnDetections(grey, {{"person", &people}, {"car", &cars}}, colours, false);
    // The car drawn alone is the reference: it shows that the person's colour comes from the
    // person's box and label, and how many pixels the car's own drawing takes.
    const cv::Mat carsOnly = drawing::drawnDetections(grey, {{"car", &cars}}, colours, false);
    EXPECT_GT(pixelsOfColour(picture, colours.of("person")), 0);
    EXPECT_EQ(pixelsOfColour(carsOnly, colours.of("person")), 0);
    EXPECT_EQ(pixelsOfColour(picture, colours.of("car")), pixelsOfColour(carsOnly, colours.of("car")))
        << "the two boxes do not overlap, so the car's drawing is the same with the person beside it";
    // The legend lists the classes in the top right corner.
    const cv::Mat withLegend = drawing::drawnDetections(grey, {}, colours, true);
    // Takes the upper right quarter of the picture. No detections were passed to this drawing and
    // the background is grey, so pixels in a class's colour can only come from the legend.
    const cv::Mat corner = withLegend(cv::Rect(withLegend.cols / 2, 0, withLegend.cols / 2, withLegend.rows / 2));
    for (const std::string& name : colours.classes()) {
        EXPECT_GT(pixelsOfColour(corner, colours.of(name)), 20) << name << " is not in the legend";
    }
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

class SpotbatchReadable : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The photos folder has to exist before a test writes
    // its input pictures there.
    void SetUp() override {
        REQUIRE_SHARED_DATA();
        dir_ = testScratch();
        std::filesystem::create_directories(dir_ + "/photos");
        person_ = batchtest::modelPath("person_final");
        car_ = batchtest::modelPath("car_final");
    }

    // The folder in which spotbatch is started. Relative paths on its command line, such as
    // photos/street.png or the folder after --draw, are looked up here, so the tests prefix dir_
    // when they open the same files themselves.
    std::string dir_;
    std::string person_;
    std::string car_;
};

TEST_F(SpotbatchReadable, TwoModelsOnTheStreetPhotoDrawEachClassInItsColourWithALegend) {
    // PNG keeps every pixel, so the picture in memory is the same as the one the program reads
    // from the file. The exact comparisons further down need this; a JPEG would change the pixels
    // on the way.
    const cv::Mat street = batchtest::writeSmallPhoto("000034.jpg", 240, dir_ + "/photos/street.png");
    cv::Mat mirrored;
    cv::flip(street, mirrored, 1);
    ASSERT_TRUE(cv::imwrite(dir_ + "/photos/mirrored.png", mirrored));
    // The threshold follows the first model, so it is the person's alone and the car keeps its
    // model's own.
    const Outcome o = batchtest::spotbatch(
        {{"-m", person_, "-t", "-1.0", "-m", car_, "--draw", "drawn", "photos/mirrored.png", "photos/street.png"},
         dir_});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = batchtest::parseRecords(o.out);
    // Two pictures and two models give four records. They are grouped by picture in the order of
    // the command line, and within a picture they follow the order of the models.
    ASSERT_EQ(records.size(), 4u);
    const drawing::ClassColours colours({"person", "car"});
    // Both arrays must follow the order of the inputs on the command line, mirrored picture first,
    // because picture i is matched with records 2i and 2i + 1: records 0 and 1 for i = 0, 2 and 3
    // for i = 1.
    const cv::Mat originals[] = {mirrored, street};
    const char* names[] = {"mirrored.png", "street.png"};
    for (int i = 0; i < 2; ++i) {
        const std::vector<Json> pair(records.begin() + 2 * i, records.begin() + 2 * i + 2);
        EXPECT_EQ(pair[0].at("class"), "person");
        EXPECT_EQ(pair[1].at("class"), "car");
        const std::vector<Drawn> drawn = drawnOf(pair);
        // These two checks end the test early because the later ones need boxes of both classes:
        // taking away an empty list would leave the pixel counts equal.
        ASSERT_FALSE(drawn[0].found.empty()) << names[i] << ": no person found, the picture shows nothing";
        ASSERT_FALSE(drawn[1].found.empty()) << names[i] << ": no car found, the picture shows nothing";
        const cv::Mat picture = cv::imread(dir_ + "/drawn/" + names[i], cv::IMREAD_COLOR);
        // The sizes are asserted first because cv::norm throws when its two pictures differ in
        // size. Mirroring keeps the size, so the street's serves for both.
        ASSERT_EQ(picture.size(), street.size()) << names[i];
        // The picture is the records drawn with the run's colours, the same
        // in both pictures, and with the legend.
        EXPECT_EQ(cv::norm(picture, drawingOf(originals[i], drawn, colours, true), cv::NORM_L1), 0.0) << names[i];
        // The match above alone would not show a legend if drawing one changed nothing. This check
        // makes sure that the legend does alter the pixels.
        EXPECT_GT(cv::norm(picture, drawingOf(originals[i], drawn, colours, false), cv::NORM_L1), 0.0)
            << names[i] << " has no legend";
        // Each class's boxes are drawn in its colour: without them, the
        // picture loses pixels of that colour and of no other class's.
        for (int k = 0; k < 2; ++k) {
            const cv::Scalar colour = colours.of(drawn[k].className);
            // The class stays in the list with no detections, and the legend is drawn from
            // colours, so only the boxes and labels of class k differ between the two pictures.
            std::vector<Drawn> without = drawn;
            without[k].found.clear();
            const cv::Mat fewer = drawingOf(originals[i], without, colours, true);
            EXPECT_LT(pixelsOfColour(fewer, colour), pixelsOfColour(picture, colour)) << names[i] << " " << k;
            // What the boxes of one class covered comes back, of the other
            // class's colour too: nothing of it went.
            const cv::Scalar other = colours.of(drawn[1 - k].className);
            EXPECT_GE(pixelsOfColour(fewer, other), pixelsOfColour(picture, other)) << names[i] << " " << k;
        }
    }
}

TEST_F(SpotbatchReadable, ClippedBoxesAreTheDetectorsBoxesCutToTheImage) {
    batchtest::writeSmallPhoto("000034.jpg", 640, dir_ + "/photos/street.png");
    // The two runs differ in --clip alone, so each difference between their boxes is due to it.
    const std::vector<std::string> common = {"-m", car_, "-t", "-1.2", "--max-side", "320", "photos/street.png"};
    std::vector<std::string> clipping = common;
    clipping.push_back("--clip");
    const Outcome plain = batchtest::spotbatch({common, dir_});
    const Outcome clipped = batchtest::spotbatch({clipping, dir_});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    const Json plainRecord = batchtest::parseRecords(plain.out).at(0);
    const Json clippedRecord = batchtest::parseRecords(clipped.out).at(0);
    // The limits come from the record, in whose coordinates the boxes are given, and not from the
    // size asked for when the photo was written.
    const float width = plainRecord.at("width").get<float>();
    const float height = plainRecord.at("height").get<float>();
    const std::vector<drovan::Detection> raw = batchtest::detectionsOf(plainRecord);
    const std::vector<drovan::Detection> cut = batchtest::detectionsOf(clippedRecord);
    // Coordinates count from 1 and include the last pixel, so a box inside a picture 320 wide has
    // x1 of at least 1 and x2 of at most 320.
    auto outside = [&](const drovan::Detection& d) { return d.x1 < 1 || d.y1 < 1 || d.x2 > width || d.y2 > height; };
    ASSERT_TRUE(std::any_of(raw.begin(), raw.end(), outside)) << "no box crosses the image's edge, nothing to cut";
    // Clipping must not drop or merge boxes. Only with equal counts does box i of one run
    // correspond to box i of the other.
    ASSERT_EQ(cut.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_FALSE(outside(cut[i])) << "box " << i;
        // Each edge moved into the image; a box wholly outside would become
        // an empty one on its border.
        auto into = [](float p, float low, float high) { return std::min(std::max(p, low), high); };
        // The near edges may go up to width + 1 and the far ones down to 0, so that a box wholly
        // outside comes out empty and not one pixel wide. With width 320, x from 350 to 400
        // becomes 321 to 320, and x from -30 to -10 becomes 1 to 0. A box from -5 to 400 becomes 1
        // to 320.
        const drovan::Detection expected{into(raw[i].x1, 1, width + 1), into(raw[i].y1, 1, height + 1),
                                         into(raw[i].x2, 0, width),     into(raw[i].y2, 0, height),
                                         raw[i].score,                  raw[i].component};
        batchtest::expectSameDetections({cut[i]}, {expected}, "box " + std::to_string(i));
    }
}

TEST_F(SpotbatchReadable, AThresholdAfterAModelIsThatModelsAndOneBeforeEveryModelIsEveryonesOwn) {
    const cv::Mat street = batchtest::writeSmallPhoto("000034.jpg", 200, dir_ + "/photos/street.png");
    // The same models, loaded directly through the library, give the detections that the program's
    // records must match.
    const drovan::Detector person(person_);
    const drovan::Detector car(car_);
    // Left empty, it stands for a model that got no threshold on the command line and so uses its
    // own.
    const std::optional<float> own;
    struct Case {
        std::vector<std::string> args;
        std::optional<float> personThreshold;
        std::optional<float> carThreshold;
    };
    // A -t before the first -m holds for every model, and one after an -m for that model alone. In
    // the last case both occur: the person takes the general -1.1, while the car's own -0.4 wins
    // over it.
    const Case cases[] = {
        {{"-t", "-0.7", "-m", person_, "-m", car_}, -0.7f, -0.7f},
        {{"-m", person_, "-t", "-0.7", "-m", car_}, -0.7f, own},
        {{"-t", "-1.1", "-m", person_, "-m", car_, "-t", "-0.4"}, -1.1f, -0.4f},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("photos/street.png");
        const Outcome o = batchtest::spotbatch({args, dir_});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<Json> records = batchtest::parseRecords(o.out);
        ASSERT_EQ(records.size(), 2u);
        const drovan::Detector* detectors[] = {&person, &car};
        const std::optional<float> thresholds[] = {c.personThreshold, c.carThreshold};
        for (int k = 0; k < 2; ++k) {
            const std::string where = args[1] + " ... model " + std::to_string(k);
            drovan::Options options;
            options.threshold = thresholds[k];
            // Compared without tolerance, so the threshold has to survive being written to the
            // record as text and read back as a float.
            EXPECT_EQ(records[k].at("threshold").get<float>(), thresholds[k].value_or(detectors[k]->threshold()))
                << where;
            batchtest::expectSameDetections(batchtest::detectionsOf(records[k]),
                                            detectors[k]->detect(street, options), where);
        }
    }
}

TEST_F(SpotbatchReadable, ThresholdsAndFormatsThatCannotBeTakenAreRefused) {
    batchtest::writeSmallPhoto("000034.jpg", 64, dir_ + "/photos/street.png");
    // A second threshold for the same model, an unknown format and an empty format name. The
    // failure message below prints args[3] and args[4], so a new case needs at least five
    // arguments.
    const std::vector<std::vector<std::string>> refused = {
        {"-m", person_, "-t", "-0.5", "-t", "-0.6", "photos/street.png"},
        {"-m", person_, "--format", "xml", "photos/street.png"},
        {"-m", person_, "--format", "", "photos/street.png"},
    };
    for (const std::vector<std::string>& args : refused) {
        const Outcome o = batchtest::spotbatch({args, dir_});
        EXPECT_EQ(o.status, 2) << args[3] << " " << args[4];
        // A refusal comes before any work: standard output stays empty, so a reader of the records
        // never gets part of a run.
        EXPECT_TRUE(o.out.empty()) << o.out;
        EXPECT_NE(o.err.find("spotbatch: "), std::string::npos) << o.err;
    }
}

// ---------------------------------------------------------------------------
// CSV
// ---------------------------------------------------------------------------

namespace {

// Rows of RFC 4180 text: fields split at commas outside quotes, "" inside
// quotes for a quote, every row ended by CRLF.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // True between an opening quote and its closing one. Commas and line ends met in that state
    // belong to the field and split nothing.
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Two quotes in a row stand for one in the field, so this must be tested before the
            // closing quote: "a ""b"" c" in the text reads as a "b" c. The second quote is
            // skipped, or it would be taken as the closing one.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote may open a field only at its start. A breach is reported without ending the
            // parse, so the caller still gets rows to compare.
            EXPECT_TRUE(field.empty()) << "a quote inside an unquoted field";
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\r') {
            // Outside quotes a CR ends both the last field and the row, and the LF after it is
            // skipped. Pushing the field even when it is empty keeps a trailing empty column.
            EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "a CR without LF";
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            ++i;
        } else {
            EXPECT_NE(c, '\n') << "a row ended by LF alone";
            field += c;
        }
    }
    EXPECT_FALSE(quoted) << "an unclosed quote";
    // Each CRLF clears both, so anything left over is text after the last line end.
    EXPECT_TRUE(row.empty() && field.empty()) << "the last row has no CRLF";
    return rows;
}

// Writes the number through the JSON library, so the comparison asks the CSV for the same digits
// as the JSON records and not merely for a value close to them.
std::string numberText(float value) { return Json(value).dump(); }

}  // namespace

TEST_F(SpotbatchReadable, CsvRowsAreTheDetectionsOfTheJsonRecords) {
    // The comma and the quotes in the name force the CSV to quote the field and to double the
    // quotes inside it.
    const std::string awkward = "photos/street, \"the\" bus.png";
    batchtest::writeSmallPhoto("000034.jpg", 240, dir_ + "/" + awkward);
    const std::vector<std::string> common = {"-m",           person_, "-t",      "-1.0",  "-m",
                                             car_,           "-t",    "-1.1",    "--every", "15",
                                             "--max-side",   "160",   awkward,   testdata::sharedPath("video/crossing.mp4"),
                                             "missing.png"};
    std::vector<std::string> csv = common;
    csv.insert(csv.end(), {"--format", "csv"});
    std::vector<std::string> jsonl = common;
    jsonl.insert(jsonl.end(), {"--format", "jsonl"});
    const Outcome fromCsv = batchtest::spotbatch({csv, dir_});
    const Outcome fromJson = batchtest::spotbatch({jsonl, dir_});
    // The input that is missing fails both runs alike, and is named on
    // standard error by both.
    EXPECT_EQ(fromCsv.status, 1) << fromCsv.err;
    EXPECT_EQ(fromJson.status, 1) << fromJson.err;
    EXPECT_NE(fromCsv.err.find("missing.png"), std::string::npos) << fromCsv.err;

    std::vector<std::vector<std::string>> expected = {
        {"input", "frame", "class", "score", "component", "x1", "y1", "x2", "y2"}};
    for (const Json& r : batchtest::parseRecords(fromJson.out)) {
        // An input that failed has a record in the JSON output but no row in the CSV, where only
        // standard error tells of it.
        if (r.contains("error")) {
            continue;
        }
        // A photo's record has a null frame, which the CSV writes as an empty field. A video's
        // frame number is written as it is, so frame 0 and a photo stay distinct.
        const std::string frame = r.at("frame").is_null() ? "" : std::to_string(r.at("frame").get<long>());
        // One row for each detection, repeating the input, frame and class: a record with three
        // detections gives three rows, and one with none leaves no trace in the CSV.
        for (const Json& d : r.at("detections")) {
            const Json& box = d.at("box");
            expected.push_back({r.at("input").get<std::string>(), frame, r.at("class").get<std::string>(),
                                numberText(d.at("score").get<float>()), std::to_string(d.at("component").get<int>()),
                                numberText(box.at(0).get<float>()), numberText(box.at(1).get<float>()),
                                numberText(box.at(2).get<float>()), numberText(box.at(3).get<float>())});
        }
    }
    const std::vector<std::vector<std::string>> rows = parseCsv(fromCsv.out);
    EXPECT_EQ(rows, expected);
    // Both kinds of input and both classes are among the rows.
    auto hasRow = [&rows](const std::string& input, bool videoFrame) {
        return std::any_of(rows.begin() + 1, rows.end(), [&](const std::vector<std::string>& row) {
            // The frame field is filled exactly for video frames, so the row counts if "is empty"
            // and videoFrame differ.
            return row[0] == input && row[1].empty() != videoFrame;
        });
    };
    EXPECT_TRUE(hasRow(awkward, false));
    EXPECT_TRUE(hasRow(testdata::sharedPath("video/crossing.mp4"), true));
}
