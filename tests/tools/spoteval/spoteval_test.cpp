// spoteval run as a user runs it: records and annotations written by the
// tests, the table, the JSON summary, the picture and the exit status.
#include "class_colour.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Runs the spoteval program against small generated inputs and checks what it prints, writes and
// returns. One scene of annotated boxes is turned into VOC, COCO and CSV files by writer
// functions, while matching detection records are built as JSON lines. The fixture puts both in a
// scratch folder, starts the program there and hands back either the raw run or the parsed
// summary. Expected figures are worked out from the ranked hits and misses, so a change to the
// scene or its records means working out the figures in several tests again.
const std::string kSpoteval = SPOTEVAL_PATH;
// One test alone starts this program, to feed spoteval records that were not written by
// resultRecord.
const std::string kSpotbatch = SPOTBATCH_PATH;

// One annotated object, from which the writers below make all three annotation formats. Both
// corners belong to the box, so x1 = 11 and x2 = 20 make a width of 20 - 11 + 1 = 10.
struct Annotated {
    std::string image;
    std::string className;
    int x1, y1, x2, y2;  // 1-based, inclusive
    bool difficult;
};

// Two images with 10 x 10 boxes, small enough that a box one pixel off
// would fall below COCO's upper IoU levels.
const std::vector<Annotated> kScene = {
    {"a.jpg", "person", 11, 21, 20, 30, false},
    {"a.jpg", "person", 101, 21, 110, 30, true},
    {"a.jpg", "car", 201, 201, 210, 210, false},
    {"b.jpg", "person", 31, 41, 40, 50, false},
};

// One detection to be put in a record. The box is [x1, y1, x2, y2] in the same 1-based inclusive
// pixels as Annotated, so equal numbers mean an exact hit.
struct Found {
    std::vector<double> box;
    double score;
};

// Builds one record as a single line: dump() without an indent puts no line break in the text, and
// the closing newline ends the record. A caller can therefore join records with + and count lines
// to know where an error will be reported. The default frame becomes JSON null, which stands for a
// still image; a number makes it a frame of a video.
std::string resultRecord(const std::string& input, const std::string& className, const std::vector<Found>& found,
                         const Json& frame = nullptr) {
    Json record = {{"input", input}, {"frame", frame}, {"width", 640}, {"height", 480},
                   {"class", className}, {"model", className + "_final.mat"}, {"threshold", -0.5}};
    // Set to an array before the loop so that an empty found still gives "detections": [] and not
    // a missing key, which spoteval refuses.
    record["detections"] = Json::array();
    for (const Found& f : found) {
        record["detections"].push_back({{"box", f.box}, {"score", f.score}, {"component", 1}});
    }
    record["ms"] = 12.5;
    return record.dump() + "\n";
}

// The model's class is inriaperson. Person, ranked: a hit (2.0), one on
// the difficult box (1.5, left out), a miss (1.2), a hit (1.0), a duplicate
// (0.9): hits T F T on 2 positives, whose APs are 28/33 (voc07), 5/6
// (voc12) and 253/303 (coco, the hits being exact). Car: a hit then a miss,
// AP 1.
std::string sceneRecords() {
    return resultRecord("photos/a.jpg", "inriaperson",
                        {{{11, 21, 20, 30}, 2.0}, {{101, 21, 110, 30}, 1.5}, {{300, 300, 309, 309}, 1.2}}) +
           resultRecord("photos/a.jpg", "car", {{{201, 201, 210, 210}, 0.7}}) +
           resultRecord("photos/b.jpg", "inriaperson", {{{31, 41, 40, 50}, 1.0}, {{31, 41, 40, 50}, 0.9}}) +
           resultRecord("photos/b.jpg", "car", {{{1, 1, 10, 10}, 0.3}});
}

// Cuts at the last dot, so "a.jpg" gives "a". A name without a dot comes back whole, since rfind
// then returns npos and substr takes everything.
std::string stemOf(const std::string& image) {
    return image.substr(0, image.rfind('.'));
}

// The scene as a VOC folder (dir/folder) of one XML file per image.
std::string writeVoc(const std::string& dir, const std::vector<Annotated>& boxes,
                     const std::string& subfolder = "voc") {
    // The subfolder may have several levels, such as "VOC2007/Annotations"; create_directories
    // makes each level that does not exist yet.
    const std::string folder = dir + "/" + subfolder;
    std::filesystem::create_directories(folder);
    std::map<std::string, std::string> files;
    for (const Annotated& a : boxes) {
        // Objects are gathered by image first, because VOC keeps all objects of an image in one
        // file: the three boxes of a.jpg end up in a.xml in the order of the scene.
        files[a.image] += "<object><name>" + a.className + "</name><difficult>" + (a.difficult ? "1" : "0") +
                          "</difficult><bndbox><xmin>" + std::to_string(a.x1) + "</xmin><ymin>" +
                          std::to_string(a.y1) + "</ymin><xmax>" + std::to_string(a.x2) + "</xmax><ymax>" +
                          std::to_string(a.y2) + "</ymax></bndbox></object>\n";
    }
    for (const auto& file : files) {
        programs::writeFile(folder + "/" + stemOf(file.first) + ".xml",
                            "<annotation><filename>" + file.first + "</filename>\n" + file.second +
                                "</annotation>\n");
    }
    return folder;
}

// The scene as a COCO instances file, difficult boxes as crowd regions.
std::string writeCoco(const std::string& dir, const std::vector<Annotated>& boxes) {
    // The three lists are made as arrays up front, so that they are present as [] even when boxes
    // is empty.
    Json coco = {{"images", Json::array()}, {"annotations", Json::array()}, {"categories", Json::array()}};
    std::map<std::string, int> images, categories;
    for (const Annotated& a : boxes) {
        // Each image is listed once, on its first box, and later boxes look its id up in the map.
        // For the scene the image ids are 10 and 11 and the category ids 1 and 2, so an id of one
        // kind never passes for the other. The "val/" prefix differs from the "photos/" of the
        // records, which makes the match depend on the file name without its folder.
        if (!images.count(a.image)) {
            images[a.image] = 10 + static_cast<int>(images.size());
            coco["images"].push_back({{"id", images[a.image]}, {"file_name", "val/" + a.image}});
        }
        if (!categories.count(a.className)) {
            categories[a.className] = 1 + static_cast<int>(categories.size());
            coco["categories"].push_back({{"id", categories[a.className]}, {"name", a.className}});
        }
        // COCO boxes are a 0-based corner with a size, so 11, 21, 20, 30 becomes [10, 20, 10, 10].
        // Leaving out the - 1 would shift the box by a pixel both ways: the overlap falls to 81 of
        // a union of 119, an IoU of 0.68, which fails the COCO levels from 0.7 up and lowers the
        // expected AP.
        coco["annotations"].push_back({{"id", coco["annotations"].size()},
                                       {"image_id", images[a.image]},
                                       {"category_id", categories[a.className]},
                                       {"bbox", {a.x1 - 1, a.y1 - 1, a.x2 - a.x1 + 1, a.y2 - a.y1 + 1}},
                                       {"iscrowd", a.difficult ? 1 : 0}});
    }
    // An annotation marked "ignore" is not read: here it would make a hit of
    // the person miss of a.jpg.
    coco["annotations"].push_back({{"id", coco["annotations"].size()},
                                   {"image_id", images.begin()->second},
                                   {"category_id", categories.begin()->second},
                                   {"bbox", {299, 299, 10, 10}},
                                   {"ignore", 1}});
    const std::string path = dir + "/instances.json";
    programs::writeFile(path, coco.dump());
    return path;
}

// The scene as a CSV file with the optional difficult column. The image names are quoted and the
// rows end in CRLF, whereas the CSV texts written out in other tests are mostly unquoted and end
// in a bare newline, so both styles get read.
std::string writeCsv(const std::string& dir, const std::vector<Annotated>& boxes) {
    std::string text = "image,class,x1,y1,x2,y2,difficult\r\n";
    for (const Annotated& a : boxes) {
        text += "\"" + a.image + "\"," + a.className + "," + std::to_string(a.x1) + "," + std::to_string(a.y1) +
                "," + std::to_string(a.x2) + "," + std::to_string(a.y2) + "," + (a.difficult ? "1" : "0") + "\r\n";
    }
    const std::string path = dir + "/boxes.csv";
    programs::writeFile(path, text);
    return path;
}

// Gives each test a scratch folder and the helpers to fill it and run spoteval in it. The helpers
// are const and keep nothing between calls except the files in that folder.
class SpotevalTest : public ::testing::Test {
protected:
    void SetUp() override { dir = testdata::scratchDir("spoteval"); }

    // Returns the full path, so a call can stand directly in an argument list: the file is written
    // while the list is built, before the program starts.
    std::string write(const std::string& name, const std::string& text) const {
        programs::writeFile(dir + "/" + name, text);
        return dir + "/" + name;
    }

    programs::RunResult run(const std::vector<std::string>& args) const {
        return programs::run(kSpoteval, args, dir);
    }

    // The summary that -o writes for args.
    Json summary(std::vector<std::string> args, int expectedStatus = 0) const {
        // args is a copy, so the caller's list is left as it was. The summary goes to the same
        // path on each call, and the parsed value is returned, so an earlier result outlives the
        // next run.
        args.insert(args.begin(), {"-o", dir + "/summary.json"});
        const programs::RunResult r = run(args);
        EXPECT_FALSE(r.crashed);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(r.status, expectedStatus) << r.err;
        // The last argument turns parse exceptions off: text that is not JSON gives a discarded
        // value. Callers check is_object() before they index into the result, so that a failed run
        // ends as a test failure.
        return Json::parse(programs::readFile(dir + "/summary.json"), nullptr, false);
    }

    // The folder in which the files are written and the program is run; SetUp fills it before the
    // test body starts.
    std::string dir;
};

TEST_F(SpotevalTest, TheSameBoxesInEveryFormatGiveTheAPsWorkedOutByHand) {
    const std::string records = write("records.jsonl", sceneRecords());
    // A year's folder of the development kit holds its XML files in
    // Annotations/.
    writeVoc(dir, kScene, "VOC2007/Annotations");
    // No --format is passed with any of these paths, so spoteval has to tell the format from the
    // path itself. For the second one the folder above Annotations/ is given.
    const std::vector<std::string> annotations = {writeVoc(dir, kScene), dir + "/VOC2007", writeCoco(dir, kScene),
                                                  writeCsv(dir, kScene)};
    const std::vector<std::pair<std::string, double>> methods = {
        {"voc07", 28.0 / 33}, {"voc12", 5.0 / 6}, {"coco", 253.0 / 303}};
    // Four annotation sources by three methods, twelve runs over the same records; the trace names
    // the pair that failed.
    for (const std::string& annotation : annotations) {
        for (const auto& method : methods) {
            SCOPED_TRACE(annotation + " " + method.first);
            const Json s = summary({"--annotations", annotation, "--method", method.first,
                                    "--class", "inriaperson=person", records});
            ASSERT_TRUE(s.is_object());
            EXPECT_EQ(s["method"], method.first);
            EXPECT_EQ(s["iou"], 0.5);
            ASSERT_EQ(s["classes"].size(), 2u);
            // Person comes before car because the classes are not sorted by name. The other tests
            // also reach the classes by these positions.
            const Json& person = s["classes"][0];
            const Json& car = s["classes"][1];
            EXPECT_EQ(person["class"], "person");
            EXPECT_EQ(person["positives"], 2);
            // All five person detections are counted here, including the one on the difficult box,
            // although precision below is taken over the other four.
            EXPECT_EQ(person["detections"], 5);
            EXPECT_NEAR(person["ap"].get<double>(), method.second, 1e-6);
            // At the end of the list: 2 hits of 4 counted detections.
            EXPECT_NEAR(person["precision"].get<double>(), 0.5, 1e-9);
            EXPECT_NEAR(person["recall"].get<double>(), 1, 1e-9);
            // From precision 1/2 and recall 1: 2 * 0.5 * 1 / (0.5 + 1) = 2/3.
            EXPECT_NEAR(person["f1"].get<double>(), 2.0 / 3, 1e-9);
            EXPECT_EQ(car["class"], "car");
            EXPECT_NEAR(car["ap"].get<double>(), 1, 1e-9);
            EXPECT_NEAR(s["mean_ap"].get<double>(), (method.second + 1) / 2, 1e-6);
            // The figures at single IoU levels exist for the coco method alone. As the hits are
            // exact they count at 0.5 and 0.75 alike, so both figures equal the average over all
            // levels.
            EXPECT_EQ(person.contains("ap50"), method.first == "coco");
            if (method.first == "coco") {
                EXPECT_NEAR(person["ap50"].get<double>(), method.second, 1e-6);
                EXPECT_NEAR(person["ap75"].get<double>(), method.second, 1e-6);
            }
        }
    }
}

TEST_F(SpotevalTest, TheTableShowsEachClassAndTheMeanAP) {
    const programs::RunResult r = run({"--annotations", writeCsv(dir, kScene), "--class", "inriaperson=person",
                                       write("records.jsonl", sceneRecords())});
    EXPECT_EQ(r.status, 0) << r.err;
    // A run without errors must leave stderr empty, so an added notice or warning would fail here.
    EXPECT_EQ(r.err, "");
    std::istringstream table(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(table, line);) {
        lines.push_back(line);
    }
    // A header, one line for each of the two classes, and the mean.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (const char* column : {"class", "positives", "detections", "AP", "precision", "recall", "F1"}) {
        EXPECT_NE(lines[0].find(column), std::string::npos) << column;
    }
    EXPECT_TRUE(programs::startsWith(lines[1], "person ")) << lines[1];
    // The run names no method, so 0.8485 = 28/33 pins voc07 as the default; voc12 would show
    // 0.8333. The spaces are part of the check, so a changed column width fails it too.
    EXPECT_NE(lines[1].find(" 2           5  0.8485     0.5000  1.0000  0.6667"), std::string::npos) << lines[1];
    EXPECT_TRUE(programs::startsWith(lines[2], "car ")) << lines[2];
    EXPECT_TRUE(programs::startsWith(lines[3], "mean AP")) << lines[3];
    // (28/33 + 1) / 2 = 0.9242.
    EXPECT_NE(lines[3].find("0.9242"), std::string::npos) << lines[3];
}

// Error records and inputs without annotation are named and leave the rest
// evaluated as before; a video frame is found as "name#frame".
TEST_F(SpotevalTest, ErrorRecordsAndUnannotatedInputsAreNamedAndExitOne) {
    std::vector<Annotated> scene = kScene;
    // Adds a second car positive, in frame 3 of a video. The records below hold the same box for
    // frames 3 and 4, of which only frame 3 is annotated.
    scene.push_back({"clip.mp4#3", "car", 51, 51, 60, 60, false});
    // The blank line after the error record has to be skipped. The unknown photo's score of 9.0
    // would put it first in person's ranking: counted as a miss, it would give F T F T and an AP
    // of 0.5, so the unchanged 28/33 below shows that it was left out.
    const std::string records = write(
        "records.jsonl",
        sceneRecords() + "{\"input\": \"photos/broken.jpg\", \"error\": \"cannot decode\"}\n\n" +
            resultRecord("photos/unknown.jpg", "inriaperson", {{{11, 21, 20, 30}, 9.0}}) +
            resultRecord("clip.mp4", "car", {{{51, 51, 60, 60}, 0.5}}, 3) +
            resultRecord("clip.mp4", "car", {{{51, 51, 60, 60}, 0.5}}, 4) +
            resultRecord("empty.jpg", "car", {{{1, 1, 10, 10}, 0.6}}));
    // A row of the image alone: an annotated image without objects.
    const std::string csv = writeCsv(dir, scene);
    // Seven fields to match the header, all but the first empty. Because the image is known, a
    // detection in it counts as a miss instead of being reported as unannotated.
    programs::writeFile(csv, programs::readFile(csv) + "empty.jpg,,,,,,\n");
    const Json s = summary({"--annotations", csv, "--class", "inriaperson=person", records}, 1);
    ASSERT_TRUE(s.is_object());
    EXPECT_NEAR(s["classes"][0]["ap"].get<double>(), 28.0 / 33, 1e-6);
    // Car, ranked: a.jpg's hit (0.7), empty.jpg's miss (0.6), the frame's hit
    // (0.5), b.jpg's miss (0.3): T F T on 2 positives.
    EXPECT_EQ(s["classes"][1]["positives"], 2);
    // One each from a.jpg, b.jpg, empty.jpg and frame 3; the detection in frame 4 is left out.
    EXPECT_EQ(s["classes"][1]["detections"], 4);
    EXPECT_NEAR(s["classes"][1]["ap"].get<double>(), 28.0 / 33, 1e-6);
    // Inputs are listed in the order of the records, with their folder as the record gives it and
    // the frame number appended for a video.
    EXPECT_EQ(s["unannotated"], Json::parse(R"(["photos/unknown.jpg", "clip.mp4#4"])"));
    EXPECT_EQ(s["error_records"], 1);
    // summary() returns only the JSON, so the messages are read from the run's stderr file.
    const std::string err = programs::readFile(dir + "/stderr.txt");
    EXPECT_NE(err.find("photos/broken.jpg: cannot decode"), std::string::npos) << err;
    EXPECT_NE(err.find("no annotation for photos/unknown.jpg"), std::string::npos) << err;
    EXPECT_NE(err.find("no annotation for clip.mp4#4"), std::string::npos) << err;
}

// A class that the annotations do not know is named, and its figures are
// null rather than a made-up 0.
TEST_F(SpotevalTest, AClassTheAnnotationsDoNotNameIsWarnedOf) {
    const std::string records = write("records.jsonl", sceneRecords());
    // Without --class the model's class name is looked up as it stands, and the scene knows only
    // "person" and "car". The exit status stays 0: this is a warning and not a failure.
    const Json s = summary({"--annotations", writeCsv(dir, kScene), records});
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["classes"][0]["class"], "inriaperson");
    EXPECT_EQ(s["classes"][0]["positives"], 0);
    EXPECT_TRUE(s["classes"][0]["ap"].is_null());
    // A class whose AP is null is left out of the mean; counted as 0 it would pull the mean down
    // to 0.5.
    EXPECT_NEAR(s["mean_ap"].get<double>(), 1, 1e-9);  // car alone
    const std::string err = programs::readFile(dir + "/stderr.txt");
    EXPECT_NE(err.find("warning: the annotations name no object of the class 'inriaperson'"), std::string::npos)
        << err;
    // A mapping of a class that no record names is a typo worth telling.
    summary({"--annotations", writeCsv(dir, kScene), "--class", "inriapersn=person", records});
    EXPECT_NE(programs::readFile(dir + "/stderr.txt").find("'inriapersn'"), std::string::npos);
    // So are records with nothing to evaluate, such as those of a run whose
    // every input failed.
    const Json none = summary({"--annotations", writeCsv(dir, kScene), write("none.jsonl", "")});
    EXPECT_TRUE(none["classes"].empty());
    EXPECT_TRUE(none["mean_ap"].is_null());
    EXPECT_NE(programs::readFile(dir + "/stderr.txt").find("warning: the records hold no result record"),
              std::string::npos);
}

// An annotation file in another encoding than UTF-8 still gives a summary,
// its bad bytes replaced.
TEST_F(SpotevalTest, NamesThatAreNotUtf8AreWrittenReplaced) {
    // The byte E9 followed by no continuation byte is not valid UTF-8. The record uses the plain
    // name "cafe" instead, since dump() throws on such bytes, and the option --class carries the
    // raw name to the program.
    const std::string latin1 = "caf\xe9";
    const std::string csv = write("boxes.csv", "image,class,x1,y1,x2,y2\na.jpg," + latin1 + ",1,1,5,5\n");
    const std::string records = write("records.jsonl", resultRecord("a.jpg", "cafe", {{{1, 1, 5, 5}, 1}}));
    const Json s = summary({"--annotations", csv, "--class", "cafe=" + latin1, records});
    ASSERT_TRUE(s.is_object());
    // EF BF BD is U+FFFD, the replacement character. The AP of 1 shows that the class was still
    // matched to its annotation.
    EXPECT_EQ(s["classes"][0]["class"], "caf\xef\xbf\xbd");
    EXPECT_NEAR(s["classes"][0]["ap"].get<double>(), 1, 1e-9);
}

// One broken annotation file and the message it must lead to.
struct Malformed {
    std::string name;
    std::string file;      // written under the scratch folder; a folder for VOC
    std::string text;
    std::string expected;  // in the message, after the file's name
};

TEST_F(SpotevalTest, MalformedAnnotationsAreRefusedNamingTheFileAndElement) {
    const std::string box = "<bndbox><xmin>1</xmin><ymin>1</ymin><xmax>5</xmax><ymax>5</ymax></bndbox>";
    const std::string images = R"("images": [{"id": 1, "file_name": "a.jpg"}], )";
    const std::string categories = R"("categories": [{"id": 1, "name": "person"}])";
    // An instances file of one image, one category and one annotation.
    auto cocoWith = [&](const std::string& annotation) {
        // The argument is the inside of the annotation object, without braces, so that each case
        // can spoil a single member while images and categories stay valid.
        return "{" + images + R"("annotations": [{)" + annotation + "}], " + categories + "}";
    };
    const std::vector<Malformed> cases = {
        {"unclosed XML", "voc/a.xml", "<annotation><object><name>person</name>" + box, "voc/a.xml: not well-formed"},
        {"VOC x2 < x1", "voc/a.xml",
         "<annotation><object><name>person</name><bndbox><xmin>9</xmin><ymin>1</ymin><xmax>5</xmax>"
         "<ymax>5</ymax></bndbox></object></annotation>",
         "voc/a.xml: <object> 1: the box's second corner lies before its first"},
        {"VOC corner missing", "voc/a.xml",
         "<annotation><object><name>person</name><bndbox><xmin>1</xmin></bndbox></object></annotation>",
         "voc/a.xml: <object> 1: <bndbox> has no <ymin>"},
        {"VOC object without a class", "voc/a.xml", "<annotation><object>" + box + "</object></annotation>",
         "voc/a.xml: <object> 1: <object> has no <name>"},
        {"VOC corner not a number", "voc/a.xml",
         "<annotation><object><name>person</name><bndbox><xmin>one</xmin><ymin>1</ymin><xmax>5</xmax>"
         "<ymax>5</ymax></bndbox></object></annotation>",
         "<bndbox><xmin> is not a number: 'one'"},
        {"COCO annotation of an unknown image", "coco.json",
         cocoWith(R"("image_id": 2, "category_id": 1, "bbox": [0, 0, 5, 5])"),
         "coco.json: annotations[0]: \"image_id\" names no image"},
        {"COCO annotation of an unknown category", "coco.json",
         cocoWith(R"("image_id": 1, "category_id": 7, "bbox": [0, 0, 5, 5])"),
         "coco.json: annotations[0]: \"category_id\" names no category"},
        {"COCO negative width", "coco.json",
         cocoWith(R"("image_id": 1, "category_id": 1, "bbox": [0, 0, -5, 5])"),
         "coco.json: annotations[0]: \"bbox\" has a negative width"},
        {"COCO bbox of three numbers", "coco.json",
         cocoWith(R"("image_id": 1, "category_id": 1, "bbox": [0, 0, 5])"),
         "coco.json: annotations[0]: \"bbox\" is not"},
        {"COCO without images", "coco.json", R"({"annotations": [], "categories": []})",
         "coco.json: no \"images\""},
        {"COCO truncated", "coco.json", "{" + images, "coco.json: not JSON"},
        {"CSV x2 < x1", "boxes.csv", "image,class,x1,y1,x2,y2\na.jpg,person,1,1,5,5\na.jpg,person,9,1,5,5\n",
         "boxes.csv: line 3: the box's second corner lies before its first"},
        {"CSV without the header", "boxes.csv", "a.jpg,person,1,1,5,5\n", "boxes.csv: line 1: the header is not"},
        {"CSV short row", "boxes.csv", "image,class,x1,y1,x2,y2\na.jpg,person,1,1,5\n",
         "boxes.csv: line 2: 5 fields where the header has 6"},
        {"CSV box without a class", "boxes.csv", "image,class,x1,y1,x2,y2\na.jpg,,1,1,5,5\n",
         "boxes.csv: line 2: a box without a class"},
        {"CSV open quote", "boxes.csv", "image,class,x1,y1,x2,y2\n\"a.jpg,person,1,1,5,5\n",
         "boxes.csv: line 2: a quoted field is not closed"},
        {"CSV empty", "boxes.csv", "", "boxes.csv: no header row"},
    };
    const std::string records = write("records.jsonl", resultRecord("a.jpg", "person", {{{1, 1, 5, 5}, 1}}));
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty VOC folder, so that no XML file of an earlier case is
        // read. The folder must exist before write puts a.xml in it.
        std::filesystem::remove_all(dir + "/voc");
        std::filesystem::create_directories(dir + "/voc");
        write(c.file, c.text);
        // rfind with position 0 can match only at the start, so this asks whether the file lies in
        // voc/. If so the folder is passed, as VOC annotations are read by folder; otherwise the
        // file itself is.
        const std::string annotations = c.file.rfind("voc/", 0) == 0 ? dir + "/voc" : dir + "/" + c.file;
        const programs::RunResult r = run({"--annotations", annotations, records});
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        // Nothing may reach stdout, so a script never takes a partial table for a result.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(SpotevalTest, BadRecordsAndCommandLinesAreRefused) {
    const std::string csv = writeCsv(dir, kScene);
    const std::string good = write("good.jsonl", sceneRecords());
    const std::string bad = write("bad.jsonl", sceneRecords() + "{\"input\": \"a.jpg\", \"class\": \"car\"}\n");
    const std::string badBox = write(
        "box.jsonl", "{\"input\": \"a.jpg\", \"class\": \"car\", \"detections\": [{\"box\": [1, 2], \"score\": 1}]}\n");
    // Each entry is a command line and a part of its message, otherwise valid so that one fault
    // decides the outcome. 1e999 follows JSON's grammar but does not fit a double, and the
    // parser's failure must still be reported with file and line. An IoU of 0 is refused while 1
    // is the allowed upper end. The last entry evaluates good input and fails only when the
    // picture is written.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--annotations", csv, bad}, "bad.jsonl:5: no \"detections\" list"},
        {{"--annotations", csv, write("huge.jsonl", "{\"input\": \"a.jpg\", \"frame\": 1e999}\n")},
         "huge.jsonl:1: not JSON"},
        {{"--annotations", csv, badBox}, "box.jsonl:1: a detection's \"box\" is not [x1, y1, x2, y2]"},
        {{"--annotations", csv, dir + "/missing.jsonl"}, "missing.jsonl: cannot be opened"},
        {{"--annotations", dir + "/missing.csv", good}, "missing.csv: cannot be opened"},
        {{"--annotations", dir + "/missing", "--format", "voc", good}, "cannot list the folder"},
        {{good}, "no annotations given"},
        {{"--annotations", csv}, "no records given"},
        {{"--annotations", csv, "--iou", "0", good}, "--iou takes a number above 0 up to 1, not '0'"},
        {{"--annotations", csv, "--iou", "1.5", good}, "--iou takes"},
        {{"--annotations", csv, "--method", "voc10", good}, "--method takes voc07, voc12 or coco"},
        {{"--annotations", csv, "--format", "xml", good}, "--format takes voc, coco or csv"},
        {{"--annotations", csv, "--class", "person", good}, "--class takes MODELCLASS=ANNOTATIONCLASS"},
        {{"--annotations", csv, "--class", "a=b", "--class", "a=c", good}, "--class maps 'a' twice"},
        {{"--annotations", csv, "--frobnicate", good}, "unknown option '--frobnicate'"},
        {{"--annotations"}, "option '--annotations' needs a value"},
        {{"--annotations", csv, "--plot", dir + "/no such folder/pr.png", good}, "cannot write the picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const programs::RunResult r = run(c.first);
        EXPECT_FALSE(r.crashed);
        // Status 2 means that the run was refused, as opposed to 1 for a run that finished with
        // some inputs left out.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
    // Both of these succeed without annotations or records, so they must be handled before the
    // check for missing arguments.
    const programs::RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(programs::startsWith(help.out, "Usage: spoteval --annotations PATH")) << help.out;
    const programs::RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(programs::startsWith(version.out, "spoteval (Drovan) ")) << version.out;
}

// The picture is 800 x 600 and holds each class's curve in the class's
// colour inside the axes, and no colour of a class that is not evaluated.
TEST_F(SpotevalTest, ThePlotHoldsACurveInEachClassColour) {
    const std::string plot = dir + "/pr.png";
    const programs::RunResult r = run({"--annotations", writeCsv(dir, kScene), "--class", "inriaperson=person",
                                       "--plot", plot, write("records.jsonl", sceneRecords())});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat picture = cv::imread(plot, cv::IMREAD_COLOR);
    // ASSERT, because imread returns an empty matrix on failure and cutting a rectangle out of
    // that would throw.
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, 800);
    EXPECT_EQ(picture.rows, 600);
    // Inside the axes, above the legend's corner.
    const cv::Mat axes = picture(cv::Rect(80, 40, 690, 350));
    // Counts the pixels that equal the class's colour exactly; a pixel blended with the background
    // does not count. IMREAD_COLOR gives three 8-bit channels, as the Vec3b access needs, and the
    // channels of classColour are compared in the order in which imread stores them.
    auto pixelsOf = [&axes](const std::string& className) {
        const cv::Scalar c = drovan_tools::classColour(className);
        const cv::Vec3b colour(static_cast<uchar>(c[0]), static_cast<uchar>(c[1]), static_cast<uchar>(c[2]));
        int count = 0;
        for (int y = 0; y < axes.rows; ++y) {
            for (int x = 0; x < axes.cols; ++x) {
                count += axes.at<cv::Vec3b>(y, x) == colour;
            }
        }
        return count;
    };
    // Person's curve runs from recall 0 to 1 at precision 1 to 1/2: at least
    // the width of the axes.
    EXPECT_GT(pixelsOf("person"), 690);
    // The bound is lower than person's because the curves coincide at precision 1 up to recall
    // 1/2, where one can cover the other. Car runs on alone at precision 1 to the end, about half
    // of the 690 columns.
    EXPECT_GT(pixelsOf("car"), 300);
    EXPECT_EQ(pixelsOf("bicycle"), 0);
}

TEST(ClassColour, IsAFixedFunctionOfTheName) {
    // The second name is put together at run time, so the colour has to come from the characters
    // and not from where the string is stored.
    EXPECT_EQ(drovan_tools::classColour("person"), drovan_tools::classColour(std::string("per") + "son"));
    const std::vector<std::string> names = {"person", "car", "bicycle", "bus", "inriaperson"};
    for (size_t i = 0; i < names.size(); ++i) {
        const cv::Scalar c = drovan_tools::classColour(names[i]);
        EXPECT_FALSE(c[0] == c[1] && c[1] == c[2]) << names[i] << " is a grey, as text and grid are";
        // Compares each name with those before it, so each of the ten pairs is checked once.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(c, drovan_tools::classColour(names[j])) << names[i] << " " << names[j];
        }
    }
}

// Records as spotbatch writes them of a real photo: the best detection
// taken as the only annotated box is found at full precision.
TEST_F(SpotevalTest, EvaluatesTheRecordsSpotbatchWrites) {
    REQUIRE_SHARED_DATA();
    const std::string records = dir + "/records.jsonl";
    const programs::RunResult batch = programs::run(
        kSpotbatch,
        {"-m", testdata::sharedPath("models/person_final.mat"), "-j", "2", "--max-side", "250", "-o", records,
         testdata::sharedPath("images/000084.jpg")},
        dir);
    ASSERT_EQ(batch.status, 0) << batch.err;
    // Parses the file as one JSON value, which holds only because one model on one image gives a
    // single record; a second line would make parse throw.
    const Json record = Json::parse(programs::readFile(records));
    ASSERT_FALSE(record["detections"].empty());
    // Refers into record, which must stay alive while best is used. The detections are taken to be
    // listed best first.
    const Json& best = record["detections"][0]["box"];
    // dump() writes a double so that it reads back as the same value, hence the annotation equals
    // the detected box exactly. The model's class is already "person", so no --class is needed.
    write("boxes.csv", "image,class,x1,y1,x2,y2\n000084.jpg,person," + best[0].dump() + "," + best[1].dump() + "," +
                           best[2].dump() + "," + best[3].dump() + "\n");
    const Json s = summary({"--annotations", dir + "/boxes.csv", records});
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["classes"][0]["class"], "person");
    EXPECT_EQ(s["classes"][0]["detections"], record["detections"].size());
    // The best detection reaches recall 1 at once, so later misses cannot lower the AP. They do
    // lower the final precision, which is why that is not checked.
    EXPECT_NEAR(s["classes"][0]["ap"].get<double>(), 1, 1e-9);
    EXPECT_NEAR(s["classes"][0]["recall"].get<double>(), 1, 1e-9);
}

}  // namespace
