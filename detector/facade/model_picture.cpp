// Pictures of a model's components: filters as gradient-orientation glyphs,
// parts on their root, deformation costs.
#include "drovan/model_info.hpp"

#include "features/hog_cells.h"
#include "model/printable.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace drovan {

namespace {

// Feature planes: 18 contrast-sensitive orientations over the full circle,
// then 9 contrast-insensitive ones over the half circle. Orientation o of
// the half circle gathers planes o, o + 9 and 18 + o; its gradient points
// along (hog::kCos[o], hog::kSin[o]), x to the right and y downwards.
using hog::kOrientations;
constexpr int kSensitivePlanes = hog::kBins;

constexpr int kMargin = 8;
constexpr int kGap = 16;
constexpr int kTitleHeight = 24;
constexpr int kCaptionHeight = 18;
constexpr int kLargestRootPanel = 600;  // pixels along a root's longer side, at most
constexpr int kLargestRootCell = 20;
constexpr int kSmallestRootCell = 6;
constexpr int kCostCell = 8;            // pixels per displacement of a deformation picture
constexpr int kCostLabelHeight = 14;
constexpr double kMostPixels = 25e6;

const cv::Scalar kBackground(40, 40, 40);
const cv::Scalar kTextColour(255, 255, 255);
const cv::Scalar kPartColour(0, 0, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// The weights of orientation o in one cell, positive (sign 1) or negative
// (sign -1): the sum over its planes of the weights of that sign.
double orientationWeight(const FilterInfo& filter, int r, int c, int o, int sign) {
    double sum = 0.0;
    for (int p : {o, o + kOrientations, kSensitivePlanes + o}) {
        if (p < filter.planes) {
            sum += std::max(0.0, sign * filter.at(r, c, p));
        }
    }
    return sum;
}

double strongestWeight(const FilterInfo& filter) {
    double strongest = 0.0;
    for (int r = 0; r < filter.rows; ++r) {
        for (int c = 0; c < filter.cols; ++c) {
            for (int o = 0; o < kOrientations; ++o) {
                strongest = std::max({strongest, orientationWeight(filter, r, c, o, 1),
                                      orientationWeight(filter, r, c, o, -1)});
            }
        }
    }
    return strongest;
}

// ensures: per orientation, a cell x cell mask of its stroke: through the
//          cell's centre along the edge, across the gradient direction.
std::vector<cv::Mat1b> strokeMasks(int cell) {
    constexpr int kShift = 4;  // sub-pixel bits of the end points
    const double centre = (cell - 1) / 2.0;
    const double reach = 0.45 * cell;
    const int thickness = cell >= 30 ? 2 : 1;
    std::vector<cv::Mat1b> masks;
    for (int o = 0; o < kOrientations; ++o) {
        const double ex = -hog::kSin[o];
        const double ey = hog::kCos[o];
        auto fixed = [](double v) { return static_cast<int>(std::lround(v * (1 << kShift))); };
        cv::Mat1b mask(cell, cell, uint8_t{0});
        cv::line(mask, cv::Point(fixed(centre - reach * ex), fixed(centre - reach * ey)),
                 cv::Point(fixed(centre + reach * ex), fixed(centre + reach * ey)), cv::Scalar(255), thickness,
                 cv::LINE_8, kShift);
        masks.push_back(mask);
    }
    return masks;
}

// ensures: the filter's glyphs of one sign, cell pixels per cell: each
//          pixel the strongest weight among the strokes through it.
cv::Mat1d glyphStrengths(const FilterInfo& filter, int cell, int sign) {
    const std::vector<cv::Mat1b> masks = strokeMasks(cell);
    cv::Mat1d strengths(filter.rows * cell, filter.cols * cell, 0.0);
    for (int r = 0; r < filter.rows; ++r) {
        for (int c = 0; c < filter.cols; ++c) {
            cv::Mat1d square = strengths(cv::Rect(c * cell, r * cell, cell, cell));
            for (int o = 0; o < kOrientations; ++o) {
                const double weight = orientationWeight(filter, r, c, o, sign);
                for (int y = 0; y < cell; ++y) {
                    for (int x = 0; x < cell; ++x) {
                        if (masks[o](y, x) != 0) {
                            square(y, x) = std::max(square(y, x), weight);
                        }
                    }
                }
            }
        }
    }
    return strengths;
}

// ensures: strengths as grey levels, scale the strength drawn white.
void paintStrengths(cv::Mat& image, const cv::Rect& area, const cv::Mat1d& strengths, double scale) {
    cv::Mat3b target = image(area);
    for (int y = 0; y < strengths.rows; ++y) {
        for (int x = 0; x < strengths.cols; ++x) {
            const double level = scale > 0.0 ? 255.0 * strengths(y, x) / scale : 0.0;
            const uint8_t grey = static_cast<uint8_t>(std::clamp(std::lround(level), 0L, 255L));
            target(y, x) = cv::Vec3b(grey, grey, grey);
        }
    }
}

// The cost of a filter placed dx cells right of and dy cells below its
// anchor (the distance transform's target minus source is -dx, -dy).
double displacementCost(const std::array<double, 4>& d, int dx, int dy) {
    return d[0] * dx * dx - d[1] * dx + d[2] * dy * dy - d[3] * dy;
}

void paintDeformation(cv::Mat& image, const cv::Rect& area, const FilterInfo& filter, const Placement& placement) {
    const int rx = filter.cols / 2;
    const int ry = filter.rows / 2;
    double cheapest = INFINITY;
    double dearest = -INFINITY;
    for (int dy = -ry; dy <= ry; ++dy) {
        for (int dx = -rx; dx <= rx; ++dx) {
            const double cost = displacementCost(placement.deformation, dx, dy);
            if (std::isfinite(cost)) {
                cheapest = std::min(cheapest, cost);
                dearest = std::max(dearest, cost);
            }
        }
    }
    for (int dy = -ry; dy <= ry; ++dy) {
        for (int dx = -rx; dx <= rx; ++dx) {
            const double cost = displacementCost(placement.deformation, dx, dy);
            double level = 255.0;
            if (std::isfinite(cost)) {
                level = dearest > cheapest ? 255.0 * (cost - cheapest) / (dearest - cheapest) : 0.0;
            }
            const cv::Rect block(area.x + (dx + rx) * kCostCell, area.y + (dy + ry) * kCostCell, kCostCell, kCostCell);
            cv::rectangle(image, block, cv::Scalar::all(static_cast<double>(std::lround(level))), cv::FILLED);
        }
    }
}

const FilterInfo* filterOf(const ModelDescription& model, const Placement& placement) {
    if (placement.filter < 1 || static_cast<std::size_t>(placement.filter) > model.filters.size()) {
        return nullptr;
    }
    const FilterInfo& filter = model.filters[static_cast<std::size_t>(placement.filter) - 1];
    const bool complete = filter.rows > 0 && filter.cols > 0 && filter.planes > 0 &&
                          filter.weights.size() == static_cast<std::size_t>(filter.rows) * filter.cols * filter.planes;
    return complete ? &filter : nullptr;
}

int textWidth(const std::string& text, double scale) {
    int baseline = 0;
    return cv::getTextSize(text, kFont, scale, 1, &baseline).width;
}

// The pieces of one component's band and where they go, before anything is
// drawn: sizes come first so that the picture is allocated once.
struct BandLayout {
    const ComponentInfo* component = nullptr;
    const FilterInfo* root = nullptr;
    std::vector<const FilterInfo*> partFilters;  // per part; null when it is no filter
    std::string title;
    ComponentPicture where;  // relative to the band's top-left corner
    std::vector<int> partCells;  // pixels per cell of each part on the root
    int rootOnPartsCell = 0;
    cv::Point partsOrigin;  // where the root's top-left corner lies in the parts panel
};

cv::Rect unionOf(const cv::Rect& a, const cv::Rect& b) {
    if (a.empty()) {
        return b;
    }
    return b.empty() ? a : (a | b);
}

// Pixels per cell of an entry at the given scale step, on a root drawn
// rootCell pixels per cell: each step halves the cell.
double cellAtStep(int rootCell, int step) { return std::ldexp(static_cast<double>(rootCell), -step); }

int stepOf(const Placement& placement) {
    return placement.anchor ? std::clamp((*placement.anchor)[2], -8, 8) : 0;
}

cv::Rect placedRect(const Placement& placement, const FilterInfo& filter, int rootCell, int* cell) {
    const double at = cellAtStep(rootCell, stepOf(placement));
    *cell = std::max(1, static_cast<int>(std::lround(at)));
    const int ax = placement.anchor ? (*placement.anchor)[0] : 0;
    const int ay = placement.anchor ? (*placement.anchor)[1] : 0;
    const double x = std::clamp(ax * at, -1e7, 1e7);
    const double y = std::clamp(ay * at, -1e7, 1e7);
    return cv::Rect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), filter.cols * *cell,
                    filter.rows * *cell);
}

// The class name as a title shows it: printable, and cut where it would
// make the picture wider than its filters need.
std::string titleName(const std::string& className) {
    constexpr std::size_t kLongest = 60;
    const std::string name = printable(className);
    return name.size() <= kLongest ? name : name.substr(0, kLongest) + "...";
}

BandLayout layOut(const ModelDescription& model, const ComponentInfo& component) {
    BandLayout band;
    band.component = &component;
    band.where.component = component.number;
    band.title = titleName(model.className) + " - component " + std::to_string(component.number) + " of " +
                 std::to_string(model.components.size());
    if (!component.placements.empty()) {
        band.root = filterOf(model, component.placements[0]);
    }
    for (std::size_t j = 1; j < component.placements.size(); ++j) {
        band.partFilters.push_back(filterOf(model, component.placements[j]));
    }

    const int rootSide = band.root ? std::max(band.root->rows, band.root->cols) : 1;
    const int rootCell = std::clamp(kLargestRootPanel / std::max(rootSide, 1), kSmallestRootCell, kLargestRootCell);
    band.where.rootCell = rootCell;
    const int top = kMargin + kTitleHeight + kCaptionHeight;
    const cv::Size rootSize = band.root ? cv::Size(band.root->cols * rootCell, band.root->rows * rootCell)
                                        : cv::Size(0, 0);
    band.where.positiveRoot = cv::Rect(cv::Point(kMargin, top), rootSize);
    band.where.negativeRoot = cv::Rect(cv::Point(band.where.positiveRoot.br().x + kGap, top), rootSize);

    // The parts panel: the root at twice the resolution, parts at their
    // anchors, all of them inside.
    band.rootOnPartsCell = 2 * rootCell;
    cv::Rect extent;
    cv::Rect rootOnParts;
    if (band.root) {
        int cell = 0;
        rootOnParts = placedRect(component.placements[0], *band.root, band.rootOnPartsCell, &cell);
        band.rootOnPartsCell = cell;
        extent = rootOnParts;
    }
    std::vector<cv::Rect> partRects;
    for (std::size_t j = 0; j < band.partFilters.size(); ++j) {
        int cell = 0;
        cv::Rect rect;
        if (band.partFilters[j]) {
            rect = placedRect(component.placements[j + 1], *band.partFilters[j], 2 * rootCell, &cell);
            extent = unionOf(extent, rect);
        }
        partRects.push_back(rect);
        band.partCells.push_back(cell);
    }
    const cv::Point partsAt(band.where.negativeRoot.br().x + kGap, top);
    band.where.partsOnRoot = cv::Rect(partsAt, extent.size());
    const cv::Point shift = partsAt - extent.tl();
    band.partsOrigin = rootOnParts.tl() + shift;
    for (const cv::Rect& rect : partRects) {
        band.where.parts.push_back(rect.empty() ? cv::Rect() : rect + shift);
    }

    // Deformation pictures in columns beside the parts, each under its
    // part's number.
    const int panelHeight = std::max({rootSize.height, extent.height, 1});
    int costWidth = 0;
    int costHeight = 0;
    for (std::size_t j = 0; j < band.partFilters.size(); ++j) {
        if (band.partFilters[j] && component.placements[j + 1].deformable) {
            costWidth = std::max(costWidth, (2 * (band.partFilters[j]->cols / 2) + 1) * kCostCell);
            costHeight = std::max(costHeight, (2 * (band.partFilters[j]->rows / 2) + 1) * kCostCell);
        }
    }
    const int slotWidth = std::max(costWidth, textWidth("00", 0.4)) + kMargin;
    const int slotHeight = costHeight + kCostLabelHeight + kMargin;
    const int perColumn = std::max(1, panelHeight / slotHeight);
    const int costsLeft = band.where.partsOnRoot.br().x + kGap;
    int slot = 0;
    int right = band.where.partsOnRoot.br().x;
    int bottom = top + panelHeight;
    for (std::size_t j = 0; j < band.partFilters.size(); ++j) {
        cv::Rect rect;
        if (band.partFilters[j] && component.placements[j + 1].deformable) {
            const FilterInfo& f = *band.partFilters[j];
            rect = cv::Rect(costsLeft + (slot / perColumn) * slotWidth,
                            top + (slot % perColumn) * slotHeight + kCostLabelHeight,
                            (2 * (f.cols / 2) + 1) * kCostCell, (2 * (f.rows / 2) + 1) * kCostCell);
            right = std::max(right, rect.br().x);
            bottom = std::max(bottom, rect.br().y);
            ++slot;
        }
        band.where.deformations.push_back(rect);
    }
    const int width = std::max(right, kMargin + textWidth(band.title, 0.5)) + kMargin;
    band.where.band = cv::Rect(0, 0, width, bottom + kMargin);
    return band;
}

void moveBand(BandLayout* band, cv::Point by) {
    ComponentPicture& where = band->where;
    where.band += by;
    where.positiveRoot += by;
    where.negativeRoot += by;
    where.partsOnRoot += by;
    for (cv::Rect& rect : where.parts) {
        rect = rect.empty() ? rect : rect + by;
    }
    for (cv::Rect& rect : where.deformations) {
        rect = rect.empty() ? rect : rect + by;
    }
    band->partsOrigin += by;
}

void caption(cv::Mat& image, const std::string& text, cv::Point at) {
    cv::putText(image, text, at + cv::Point(0, -5), kFont, 0.4, kTextColour, 1, cv::LINE_8);
}

void drawBand(cv::Mat& image, const BandLayout& band) {
    const ComponentPicture& where = band.where;
    const ComponentInfo& component = *band.component;
    cv::putText(image, band.title, where.band.tl() + cv::Point(kMargin, kMargin + 16), kFont, 0.5, kTextColour, 1,
                cv::LINE_8);

    // Each filter on its own scale: parts learn weights of other sizes than
    // roots, and a shared scale would leave the lighter filters dark.
    const double scale = band.root ? strongestWeight(*band.root) : 0.0;

    caption(image, "positive", where.positiveRoot.tl());
    caption(image, "negative", where.negativeRoot.tl());
    caption(image, "parts", where.partsOnRoot.tl());
    image(where.partsOnRoot).setTo(cv::Scalar::all(0));
    if (band.root) {
        paintStrengths(image, where.positiveRoot, glyphStrengths(*band.root, where.rootCell, 1), scale);
        paintStrengths(image, where.negativeRoot, glyphStrengths(*band.root, where.rootCell, -1), scale);
        const cv::Mat1d root = glyphStrengths(*band.root, band.rootOnPartsCell, 1);
        paintStrengths(image, cv::Rect(band.partsOrigin, root.size()), root, scale);
    }
    for (std::size_t j = 0; j < band.partFilters.size(); ++j) {
        if (band.partFilters[j]) {
            const FilterInfo& part = *band.partFilters[j];
            paintStrengths(image, where.parts[j], glyphStrengths(part, band.partCells[j], 1), strongestWeight(part));
        }
    }
    for (std::size_t j = 0; j < band.partFilters.size(); ++j) {
        if (!band.partFilters[j]) {
            continue;
        }
        const std::string number = std::to_string(j + 1);
        cv::rectangle(image, where.parts[j], kPartColour, 1, cv::LINE_8);
        cv::putText(image, number, where.parts[j].tl() + cv::Point(2, 12), kFont, 0.4, kPartColour, 1, cv::LINE_8);
        if (!where.deformations[j].empty()) {
            caption(image, number, where.deformations[j].tl());
            paintDeformation(image, where.deformations[j], *band.partFilters[j], component.placements[j + 1]);
        }
    }
}

}  // namespace

ModelPicture drawModel(const ModelDescription& model, std::optional<int> component) {
    if (model.components.empty()) {
        throw Error("the model has no components to draw");
    }
    const int count = static_cast<int>(model.components.size());
    if (component && (*component < 1 || *component > count)) {
        throw Error("there is no component " + std::to_string(*component) + "; the model has " +
                    std::to_string(count));
    }
    std::vector<BandLayout> bands;
    cv::Size size(0, 0);
    for (int k = 1; k <= count; ++k) {
        if (component && *component != k) {
            continue;
        }
        BandLayout band = layOut(model, model.components[static_cast<std::size_t>(k) - 1]);
        moveBand(&band, cv::Point(0, size.height));
        size.width = std::max(size.width, band.where.band.width);
        size.height = band.where.band.br().y;
        if (static_cast<double>(size.width) * size.height > kMostPixels) {
            throw Error("the model's picture would exceed " + std::to_string(static_cast<long>(kMostPixels)) +
                        " pixels; draw one component at a time");
        }
        bands.push_back(std::move(band));
    }
    ModelPicture picture;
    picture.image = cv::Mat(size, CV_8UC3, kBackground);
    for (BandLayout& band : bands) {
        band.where.band.width = size.width;
        drawBand(picture.image, band);
        picture.components.push_back(band.where);
    }
    return picture;
}

ModelPicture drawModel(const Detector& detector, std::optional<int> component) {
    return drawModel(describe(detector), component);
}

}  // namespace drovan
