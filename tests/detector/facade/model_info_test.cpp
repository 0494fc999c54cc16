// Descriptions and pictures of models: what describe() finds in a model
// file, the JSON of it, and where drawModel() puts each weight.
#include "drovan/model_info.hpp"

#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

drovan::Detector loadFixture(const std::string& name, const matfixture::ModelContents& contents) {
    return drovan::Detector(matfixture::writeModelFileIn(testdata::scratchDir(name), name + ".mat", contents));
}

// The tiny grammar with part A's symbol rewritten to part B's non-terminal
// instead of its own filter: no longer a mixture of star models, and symbol
// 5 is reached twice.
matfixture::ModelContents chainedGrammar() {
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    contents.rules[2][0].rhs = {5};
    return contents;
}

TEST(ModelDescription, HoldsWhatTheFileSays) {
    const matfixture::ModelContents contents = matfixture::tinyGrammar();
    const drovan::ModelDescription model = drovan::describe(loadFixture("tiny", contents));

    EXPECT_EQ(model.className, "fixture");
    EXPECT_EQ(model.year, "2007");
    EXPECT_EQ(model.note, "tiny");
    EXPECT_EQ(model.cellSize, 8);
    EXPECT_EQ(model.interval, 10);
    EXPECT_EQ(model.threshold, -0.5f);
    EXPECT_EQ(model.startSymbol, 1);
    EXPECT_EQ(model.ruleCount, 4);
    ASSERT_EQ(model.filters.size(), 3u);
    ASSERT_EQ(model.symbols.size(), 6u);
    for (std::size_t f = 0; f < model.filters.size(); ++f) {
        const drovan::FilterInfo& filter = model.filters[f];
        EXPECT_EQ(filter.rows, static_cast<int>(contents.filters[f].dims[0]));
        EXPECT_EQ(filter.cols, static_cast<int>(contents.filters[f].dims[1]));
        EXPECT_EQ(filter.planes, 32);
        ASSERT_EQ(filter.weights.size(), contents.filters[f].w.size());
        // Weights as the reader stores them: rounded to single precision.
        EXPECT_EQ(filter.at(1, 1, 7), static_cast<double>(static_cast<float>(
                                          contents.filters[f].w[(7 * filter.cols + 1) * filter.rows + 1])));
    }

    EXPECT_TRUE(model.plainMixture);
    ASSERT_EQ(model.components.size(), 2u);
    const drovan::ComponentInfo& first = model.components[0];
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.type, 'S');
    EXPECT_EQ(first.detectionWindow, (std::array<int, 2>{3, 2}));
    ASSERT_EQ(first.placements.size(), 3u);
    // The root is a terminal of its own, the parts are deformable filters.
    EXPECT_EQ(first.placements[0].symbol, 2);
    EXPECT_EQ(first.placements[0].filter, 1);
    EXPECT_FALSE(first.placements[0].deformable);
    EXPECT_EQ(first.placements[0].anchor, (std::array<int, 3>{0, 0, 0}));
    const drovan::Placement& partB = first.placements[2];
    EXPECT_EQ(partB.symbol, 5);
    EXPECT_EQ(partB.filter, 3);
    EXPECT_TRUE(partB.deformable);
    EXPECT_EQ(partB.anchor, (std::array<int, 3>{2, 2, 1}));
    EXPECT_EQ(partB.deformation, (std::array<double, 4>{0.05, 0.01, 0.05, -0.01}));
    EXPECT_EQ(model.components[1].offset, -0.25f);
    EXPECT_EQ(model.components[1].placements.size(), 1u);
}

TEST(ModelDescription, JsonOfAPlainMixtureHasComponentsAndNoGrammar) {
    const Json json = Json::parse(drovan::modelInfoJson(drovan::describe(loadFixture("tiny", matfixture::tinyGrammar()))));
    EXPECT_EQ(json["class"], "fixture");
    EXPECT_EQ(json["threshold"].get<double>(), -0.5);
    EXPECT_EQ(json["filters"], 3);
    EXPECT_EQ(json["symbols"], 6);
    EXPECT_EQ(json["rules"], 4);
    EXPECT_EQ(json["plain_mixture"], true);
    EXPECT_TRUE(json["grammar"].is_null());
    ASSERT_EQ(json["components"].size(), 2u);
    const Json& first = json["components"][0];
    EXPECT_EQ(first["root"]["size"], Json::array({3, 2}));
    EXPECT_TRUE(first["root"]["deformation"].is_null());
    ASSERT_EQ(first["parts"].size(), 2u);
    EXPECT_EQ(first["parts"][1]["filter"], 3);
    EXPECT_EQ(first["parts"][1]["size"], Json::array({2, 2}));
    EXPECT_EQ(first["parts"][1]["anchor"], Json::array({2, 2}));
    EXPECT_EQ(first["parts"][1]["scale_step"], 1);
    EXPECT_EQ(first["parts"][1]["deformation"], Json::array({0.05, 0.01, 0.05, -0.01}));
    EXPECT_EQ(json["components"][1]["offset"].get<double>(), -0.25);
}

// Single-precision values are written as their shortest decimal form, which
// reads back as the same float.
TEST(ModelDescription, JsonFloatsReadBackExactly) {
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    contents.thresh = -0.528783;
    contents.rules[0][0].offsetW = 0.1;
    const drovan::Detector detector = loadFixture("floats", contents);
    const Json json = Json::parse(drovan::modelInfoJson(drovan::describe(detector)));
    EXPECT_EQ(json["threshold"].dump(), "-0.528783");
    EXPECT_EQ(static_cast<float>(json["threshold"].get<double>()), detector.threshold());
    EXPECT_EQ(json["components"][0]["offset"].dump(), "0.1");
}

TEST(ModelDescription, AGrammarBeyondStarModelsShowsAsATree) {
    const drovan::ModelDescription model = drovan::describe(loadFixture("chained", chainedGrammar()));
    EXPECT_FALSE(model.plainMixture);
    // Part A now stands for a grammar, not for a filter.
    EXPECT_EQ(model.components[0].placements[1].filter, 0);

    const Json tree = Json::parse(drovan::modelInfoJson(model))["grammar"];
    ASSERT_TRUE(tree.is_object());
    EXPECT_EQ(tree["symbol"], 1);
    ASSERT_EQ(tree["rules"].size(), 2u);
    const Json& children = tree["rules"][0]["children"];
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]["filter"], 1);
    EXPECT_EQ(children[1]["anchor"], Json::array({0, 0, 1}));
    // 3 -> 5 -> 6: the chain of deformation rules down to part B's filter.
    const Json& viaA = children[1]["rules"][0];
    EXPECT_EQ(viaA["type"], "D");
    EXPECT_EQ(viaA["deformation"], Json::array({0.05, 0.01, 0.05, -0.01}));
    EXPECT_EQ(viaA["children"][0]["symbol"], 5);
    EXPECT_EQ(viaA["children"][0]["rules"][0]["children"][0]["filter"], 3);
    // Symbol 5 again, as the component's third entry: not shown twice.
    EXPECT_EQ(children[2]["symbol"], 5);
    EXPECT_EQ(children[2]["repeated"], true);
    EXPECT_FALSE(children[2].contains("rules"));
    // The root alone of the second component was shown in the first.
    EXPECT_EQ(tree["rules"][1]["children"][0]["repeated"], true);
}

// Grammars described by hand, as no reader would pass them: a cycle of
// symbols ends where the walk comes back, a long chain is cut.
TEST(ModelDescription, TreeOfAnyGrammarEnds) {
    const auto chain = [](int length, int last) {
        drovan::ModelDescription model;
        model.startSymbol = 1;
        for (int k = 1; k <= length; ++k) {
            drovan::SymbolInfo symbol;
            symbol.number = k;
            symbol.type = 'N';
            drovan::RuleInfo rule;
            rule.type = 'D';
            rule.rhs = {k == length ? last : k + 1};
            rule.deformation = std::array<double, 4>{0.1, 0, 0.1, 0};
            symbol.rules.push_back(rule);
            model.symbols.push_back(symbol);
        }
        return Json::parse(drovan::modelInfoJson(model))["grammar"];
    };
    const Json cycle = chain(2, 1);
    EXPECT_EQ(cycle["rules"][0]["children"][0]["symbol"], 2);
    const Json& back = cycle["rules"][0]["children"][0]["rules"][0]["children"][0];
    EXPECT_EQ(back["symbol"], 1);
    EXPECT_EQ(back["repeated"], true);

    const Json beyond = chain(3, 99);
    EXPECT_EQ(beyond["rules"][0]["children"][0]["rules"][0]["children"][0]["rules"][0]["children"][0],
              Json::parse(R"({"symbol": 99, "missing": true})"));

    Json node = chain(1000, 1);
    int depth = 0;
    while (node.contains("rules")) {
        node = Json(node["rules"][0]["children"][0]);
        ++depth;
    }
    EXPECT_EQ(depth, 64);
    EXPECT_EQ(node["deeper"], true);
}

// A model description built in place: one root filter of rows x cols cells
// and no parts, all weights 0.
drovan::ModelDescription oneRoot(int rows, int cols) {
    drovan::ModelDescription model;
    model.className = "glyphs";
    drovan::FilterInfo root;
    root.number = 1;
    root.rows = rows;
    root.cols = cols;
    root.planes = 32;
    root.weights.assign(static_cast<std::size_t>(rows) * cols * 32, 0.0);
    model.filters.push_back(root);
    drovan::ComponentInfo component;
    component.number = 1;
    component.type = 'S';
    drovan::Placement placement;
    placement.symbol = 1;
    placement.filter = 1;
    placement.anchor = std::array<int, 3>{0, 0, 0};
    component.placements.push_back(placement);
    model.components.push_back(component);
    model.plainMixture = true;
    return model;
}

double& weight(drovan::ModelDescription& model, int r, int c, int p) {
    drovan::FilterInfo& f = model.filters[0];
    return f.weights[(static_cast<std::size_t>(p) * f.cols + c) * f.rows + r];
}

cv::Mat1b grey(const cv::Mat& image, const cv::Rect& area) {
    std::vector<cv::Mat> channels;
    cv::split(image(area), channels);
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[1]), 0);
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[2]), 0);
    return channels[0];
}

// The direction in degrees, from 0 to 180 with y downwards, along which the
// lit pixels of a mask line up (their principal axis).
double strokeDirection(const cv::Mat1b& lit) {
    const cv::Moments m = cv::moments(lit, true);
    return std::fmod(90.0 * std::atan2(2.0 * m.mu11, m.mu20 - m.mu02) / M_PI + 180.0, 180.0);
}

double angleBetween(double a, double b) {
    const double d = std::fabs(a - b);
    return std::min(d, 180.0 - d);
}

struct GlyphCase {
    int plane;
    double value;
    int orientation;  // of the half circle, 0 to 8
};

// One strong weight lights one stroke in one cell: the stroke of its
// orientation, across the gradient (orientation o has its gradient at 20 o
// degrees, so its edge at 20 o + 90), in the panel of its sign and nowhere
// else. Contrast-sensitive planes o and o + 9 and insensitive plane 18 + o
// draw the same stroke.
TEST(ModelPicture, OneWeightLightsOneStrokeInItsCell) {
    const std::vector<GlyphCase> cases = {
        {0, 1.0, 0}, {9, 1.0, 0}, {18, 1.0, 0}, {2, 0.5, 2}, {11, 2.0, 2},
        {22, 1.0, 4}, {8, -1.0, 8}, {26, -0.25, 8}, {6, -3.0, 6},
    };
    const int row = 2;
    const int col = 1;
    for (const GlyphCase& c : cases) {
        SCOPED_TRACE("plane " + std::to_string(c.plane) + " weight " + std::to_string(c.value));
        drovan::ModelDescription model = oneRoot(4, 3);
        weight(model, row, col, c.plane) = c.value;
        // The energy and boundary planes draw nothing.
        weight(model, 0, 0, 27) = 5.0;
        weight(model, 0, 0, 31) = 5.0;
        const drovan::ModelPicture picture = drovan::drawModel(model);
        ASSERT_EQ(picture.components.size(), 1u);
        const drovan::ComponentPicture& where = picture.components[0];
        const int cell = where.rootCell;
        ASSERT_EQ(where.positiveRoot.size(), cv::Size(3 * cell, 4 * cell));
        ASSERT_EQ(where.negativeRoot.size(), where.positiveRoot.size());

        const cv::Mat1b lit = grey(picture.image, c.value > 0 ? where.positiveRoot : where.negativeRoot);
        const cv::Mat1b dark = grey(picture.image, c.value > 0 ? where.negativeRoot : where.positiveRoot);
        EXPECT_EQ(cv::countNonZero(dark), 0);
        const cv::Rect square(col * cell, row * cell, cell, cell);
        cv::Mat1b outside = lit.clone();
        outside(square).setTo(0);
        EXPECT_EQ(cv::countNonZero(outside), 0);
        double brightest = 0;
        cv::minMaxLoc(lit, nullptr, &brightest);
        EXPECT_EQ(brightest, 255.0);
        const cv::Mat1b stroke = lit(square) > 0;
        EXPECT_GE(cv::countNonZero(stroke), cell / 2);
        EXPECT_LT(angleBetween(strokeDirection(stroke), std::fmod(20.0 * c.orientation + 90.0, 180.0)), 6.0);
    }
}

// Brightness follows weight: of two cells, the stronger is brighter, and
// the root's positive and negative glyphs share one scale.
TEST(ModelPicture, StrongestWeightIsBrightest) {
    drovan::ModelDescription model = oneRoot(3, 3);
    weight(model, 0, 2, 4) = 0.8;
    weight(model, 2, 0, 4) = 0.2;
    weight(model, 1, 1, 13) = -0.4;  // orientation 4 as well, negative
    const drovan::ModelPicture picture = drovan::drawModel(model);
    const drovan::ComponentPicture& where = picture.components[0];
    const int cell = where.rootCell;
    const cv::Mat1b positive = grey(picture.image, where.positiveRoot);
    const cv::Mat1b negative = grey(picture.image, where.negativeRoot);
    double strong = 0;
    double weak = 0;
    double minus = 0;
    cv::Point at;
    cv::minMaxLoc(positive, nullptr, &strong, nullptr, &at);
    EXPECT_EQ(cv::Point(at.x / cell, at.y / cell), cv::Point(2, 0));
    cv::minMaxLoc(positive(cv::Rect(0, 2 * cell, cell, cell)), nullptr, &weak);
    cv::minMaxLoc(negative(cv::Rect(cell, cell, cell, cell)), nullptr, &minus);
    EXPECT_EQ(strong, 255.0);
    EXPECT_NEAR(weak, 255.0 * 0.2 / 0.8, 1.0);
    EXPECT_NEAR(minus, 255.0 * 0.4 / 0.8, 1.0);
}

// The real-file path: parts sit at their anchors on the root drawn at twice
// the resolution (a part cell is half a root cell there), and each
// deformation picture is darkest where the part sits at its anchor.
TEST(ModelPicture, PartsSitAtTheirAnchors) {
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    contents.rules[0][0].anchors[2] = {2, 1, 1};
    contents.rules[4][0].defW = {0.05, 0.0, 0.05, 0.0};
    const drovan::ModelDescription model = drovan::describe(loadFixture("anchors", contents));
    const drovan::ModelPicture picture = drovan::drawModel(model);
    ASSERT_EQ(picture.components.size(), 2u);
    const drovan::ComponentPicture& first = picture.components[0];
    const int partCell = first.rootCell;  // half of the root's 2 * rootCell there
    EXPECT_EQ(first.partsOnRoot.size(), cv::Size(2 * 2 * partCell, 3 * 2 * partCell));
    ASSERT_EQ(first.parts.size(), 2u);
    EXPECT_EQ(first.parts[0], cv::Rect(first.partsOnRoot.tl(), cv::Size(2 * partCell, 2 * partCell)));
    EXPECT_EQ(first.parts[1],
              cv::Rect(first.partsOnRoot.tl() + cv::Point(2 * partCell, 1 * partCell), cv::Size(2 * partCell, 2 * partCell)));
    EXPECT_TRUE(first.partsOnRoot.contains(first.parts[1].br() - cv::Point(1, 1)));
    // Each part on its own scale: its strongest weight is white (the red
    // rectangle and number have no green).
    for (const cv::Rect& part : first.parts) {
        cv::Mat green;
        cv::extractChannel(picture.image(part), green, 1);
        double brightest = 0;
        cv::minMaxLoc(green, nullptr, &brightest);
        EXPECT_EQ(brightest, 255.0);
    }
    // Part B's cost over displacements of -1 to 1 cells: dearer away from
    // the anchor, evenly either way without linear terms.
    ASSERT_EQ(first.deformations.size(), 2u);
    const cv::Mat1b cost = grey(picture.image, first.deformations[1]);
    const int block = cost.cols / 3;
    ASSERT_EQ(cost.size(), cv::Size(3 * block, 3 * block));
    const auto at = [&](int dx, int dy) { return cost((1 + dy) * block + block / 2, (1 + dx) * block + block / 2); };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(1, 1), 255);
    EXPECT_EQ(at(-1, 1), at(1, -1));
    EXPECT_GT(at(1, 0), at(0, 0));
    // Part A's costs have linear terms 0.01 and -0.01: moving right (dx = 1)
    // saves 0.01 per cell, moving down costs 0.01 more.
    const cv::Mat1b costA = grey(picture.image, first.deformations[0]);
    const auto atA = [&](int dx, int dy) { return costA((1 + dy) * block + block / 2, (1 + dx) * block + block / 2); };
    EXPECT_LT(atA(1, 0), atA(-1, 0));
    EXPECT_GT(atA(0, 1), atA(0, -1));
    // The root alone: no parts, no deformations.
    EXPECT_TRUE(picture.components[1].parts.empty());
}

TEST(ModelPicture, OneComponentIsItsBandOfTheWhole) {
    const drovan::ModelDescription model = drovan::describe(loadFixture("tiny", matfixture::tinyGrammar()));
    const drovan::ModelPicture whole = drovan::drawModel(model);
    ASSERT_EQ(whole.components.size(), 2u);
    EXPECT_EQ(whole.components[0].band.y, 0);
    EXPECT_EQ(whole.components[1].band.y, whole.components[0].band.br().y);
    EXPECT_EQ(whole.image.rows, whole.components[1].band.br().y);
    for (const drovan::ComponentPicture& band : whole.components) {
        EXPECT_EQ(band.band.width, whole.image.cols);
        EXPECT_TRUE(band.band.contains(band.partsOnRoot.br() - cv::Point(1, 1)));
    }
    const drovan::ModelPicture second = drovan::drawModel(model, 2);
    ASSERT_EQ(second.components.size(), 1u);
    EXPECT_EQ(second.components[0].component, 2);
    // Narrower than the whole, which the wider first band sets.
    const cv::Rect band = whole.components[1].band;
    EXPECT_LE(second.image.cols, band.width);
    EXPECT_EQ(second.image.rows, band.height);
    const cv::Rect shared(0, 0, second.image.cols, band.height);
    EXPECT_EQ(cv::norm(second.image, whole.image(shared + band.tl()), cv::NORM_INF), 0.0);

    const drovan::ModelPicture again = drovan::drawModel(model);
    EXPECT_EQ(cv::norm(whole.image, again.image, cv::NORM_INF), 0.0);
    const drovan::ModelPicture ofDetector = drovan::drawModel(loadFixture("tiny", matfixture::tinyGrammar()));
    EXPECT_EQ(cv::norm(whole.image, ofDetector.image, cv::NORM_INF), 0.0);
}

TEST(ModelPicture, RefusesWhatCannotBeDrawn) {
    const drovan::ModelDescription model = drovan::describe(loadFixture("tiny", matfixture::tinyGrammar()));
    for (int component : {0, -1, 3}) {
        EXPECT_THROW(drovan::drawModel(model, component), drovan::Error) << component;
    }
    drovan::ModelDescription none = model;
    none.components.clear();
    EXPECT_THROW(drovan::drawModel(none), drovan::Error);
    // A part anchored far away would make a picture of billions of pixels.
    drovan::ModelDescription far = model;
    far.components[0].placements[1].anchor = std::array<int, 3>{1600, 1600, 0};
    EXPECT_THROW(drovan::drawModel(far, 1), drovan::Error);
    // A class name of any length fits the title.
    drovan::ModelDescription named = model;
    named.className.assign(1 << 20, 'x');
    EXPECT_LT(drovan::drawModel(named, 1).image.cols, 2 * drovan::drawModel(model, 1).image.cols + 600);
    // Weights that do not fill their filter's cells are not read.
    drovan::ModelDescription torn = model;
    torn.filters[0].weights.resize(5);
    const drovan::ModelPicture picture = drovan::drawModel(torn, 1);
    EXPECT_TRUE(picture.components[0].positiveRoot.empty());
}

TEST(ModelPicture, EveryRealModelDraws) {
    REQUIRE_SHARED_DATA();
    for (const char* name : {"inriaperson", "person", "car", "bicycle", "bus"}) {
        SCOPED_TRACE(name);
        const drovan::ModelDescription model =
            drovan::describe(drovan::Detector(testdata::sharedPath(std::string("models/") + name + "_final.mat")));
        ASSERT_TRUE(model.plainMixture);
        const drovan::ModelPicture picture = drovan::drawModel(model);
        ASSERT_EQ(picture.components.size(), model.components.size());
        for (std::size_t k = 0; k < model.components.size(); ++k) {
            const drovan::ComponentPicture& where = picture.components[k];
            const drovan::FilterInfo& root = model.filters[model.components[k].placements[0].filter - 1];
            EXPECT_EQ(where.positiveRoot.size(), cv::Size(root.cols * where.rootCell, root.rows * where.rootCell));
            EXPECT_EQ(where.parts.size(), model.components[k].placements.size() - 1);
            for (const cv::Rect& part : where.parts) {
                EXPECT_EQ((part & where.partsOnRoot), part);
            }
        }
    }
}

}  // namespace
