// Drovan: finds objects of one trained class with a part-based grammar model.
//
// This is the library's only public header. It declares the facade class
// Drovan, the in-memory Model with its sub-records, the exported detection
// functions, and a small image and video input/output layer on OpenCV.
//
// Conventions shared by every declaration here:
//   - Matrices and images are OpenCV C objects (CvMat, CvMatND, IplImage).
//     Whoever receives a matrix created by the library releases it with
//     cvReleaseMat (images with cvReleaseImage).
//   - Plain arrays are allocated with new[] and freed with delete[] by their
//     owner.
//   - Grammar indices inside the library are 0-based; coordinates handed out
//     in detection results are 1-based pixels, corners inclusive.
//   - Only one detection may run in a process at a time: score maps live in
//     the model and extraction keeps its work state in shared storage.
#ifndef DROVAN_H
#define DROVAN_H

#include "drovan/export.h"

#include <opencv2/core/core_c.h>

#include <cstdint>
#include <string>

// The export mark of this header's declarations, the library's one.
#define DROVAN_EXPORT DROVAN_API

// ---------------------------------------------------------------------------
// Model record
// ---------------------------------------------------------------------------

// One linear filter over feature cells.
struct DROVAN_EXPORT Filter {
    CvMatND* w = nullptr;      // weights, CV_64FC1, sizes (rows, columns, planes)
    int32_t blocklabel = -1;   // 1-based as stored in the file
    char symmetric = '\0';
    int32_t* size = nullptr;   // {height, width} in cells
    int32_t sizeCount = -1;
    bool flip = false;
    int32_t symbol = -1;       // terminal symbol using the filter, 1-based
};

// Placement of one right-hand symbol of a structural rule.
struct DROVAN_EXPORT Anchor {
    int32_t* values = nullptr; // {x offset, y offset, scale step (power of two)}
    int32_t count = -1;
};

// One grammar rule. kind tells how the file stored it: 1 = the only rule of
// its left-hand side (read with a def group), 2 = one of several (read with
// an anchor list), 0 = not read. type 'S' is structural, anything else a
// deformation rule.
struct DROVAN_EXPORT Rule {
    int32_t kind;
    char type;
    int32_t lhs;               // 0-based
    int32_t* rhs;              // 0-based symbol indices
    int32_t rhsCount;
    int32_t* detwindow;        // {height, width} in cells
    int32_t i;                 // position within its RuleSet, 0-based
    struct {
        float w;
        int32_t blocklabel;
    } offset;
    Anchor* anchor;
    int32_t anchorCount;
    struct {
        double w[4];           // ax, bx, ay, by of the distance transform
        int32_t blocklabel;
        bool flip;
        char symmetric;
    } def;
    // Run-time maps of the last detection, one per pyramid level.
    CvMat** score;             // deformation rules: shared with the child's maps
    int32_t scoreCount;
    bool ownsScore;            // the score matrices are the rule's own
    CvMat** bestX;             // deformation rules: chosen source column (CV_32SC1)
    int32_t bestXCount;
    CvMat** bestY;             // deformation rules: chosen source row (CV_32SC1)
    int32_t bestYCount;

    // ensures: every field holds its default (kind 0, counts -1, pointers null,
    //          offset.w and def.w -1).
    Rule();
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;
    ~Rule();

    // Frees what the rule owns and sets kind to 0. The score matrices are
    // freed only when ownsScore is set (scoring sets it for maps it made for
    // the rule; a deformation rule's maps belong to its child symbol); the
    // pointer array is always freed. Releasing twice is harmless.
    void release();

    // requires: scoreCount (bestXCount, bestYCount) was set by the caller and
    //           src holds that many pointers.
    // ensures: a new pointer array holding copies of the pointers; what the
    //          field held before is not released.
    void setScore(CvMat** src);
    void setBestX(CvMat** src);
    void setBestY(CvMat** src);
};

// The rules whose left-hand side is one symbol.
struct DROVAN_EXPORT RuleSet {
    int32_t count = 0;
    Rule* list = nullptr;      // count consecutive rules, allocated with new[]
};

struct DROVAN_EXPORT Symbol {
    char type = '\0';          // 'T' terminal (a filter), 'N' non-terminal
    int32_t i = -1;            // own index, 0-based
    int32_t filter = -9999;    // terminals: filter number, 1-based
    CvMat** score = nullptr;   // run-time: score map per pyramid level
    int32_t scoreCount = -1;
};

struct DROVAN_EXPORT LowerBound {
    float* values = nullptr;
    int32_t columns = 1;
    int32_t count = -1;
};

struct DROVAN_EXPORT BoxPredictor {
    float* x1 = nullptr;
    float* y1 = nullptr;
    float* x2 = nullptr;
    float* y2 = nullptr;
    int32_t count = -1;        // element count of y2
};

// A loaded model. Fields keep the names of the MAT keys that fill them; the
// class name lives in className because "class" is reserved in C++.
struct DROVAN_EXPORT Model {
    std::string className;
    std::string year;
    std::string note;
    Filter* filters;
    int32_t filtersCount;
    RuleSet* rules;
    int32_t rulesCount;
    Symbol* symbols;
    int32_t symbolsCount;
    int32_t numfilters;
    int32_t numblocks;
    int32_t numsymbols;
    int32_t* blocksizes;
    int32_t blocksizesCount;
    int32_t start;             // 0-based
    int32_t* maxsize;          // {height, width} in cells
    int32_t* minsize;
    int32_t interval;          // levels per octave minus 1
    int32_t sbin;              // cell size in pixels
    float thresh;
    int32_t* regmult;
    int32_t regmultCount;
    float* learnmult;
    int32_t learnmultCount;
    LowerBound* lowerbounds;
    int32_t lowerboundsCount;
    int32_t* fusage;
    int32_t fusageCount;
    BoxPredictor* bboxpred;
    int32_t bboxpredCount;
    CvMat** scoreTemplates;    // run-time: zero map of each level's map size
    int32_t scoreTemplatesCount;

    // ensures: an empty record: every field at its default, nothing owned.
    Model();

    // Reads the model file at path. A file that cannot be opened, read or
    // trusted ends the process with status 1 after one "ERROR >> " line on
    // standard output, so a constructor that returns has a loaded model.
    explicit Model(const std::string& path);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // ensures: release(); the strings are destroyed with the record.
    ~Model();

    // requires: the record is new or released.
    // ensures: every field holds the file's value or its default, and
    //          scoreTemplatesCount is -1; a bad file ends the process as the
    //          constructor says.
    void load(const std::string& path);

    // ensures: every array and matrix the record holds is freed and its
    //          pointer null; counts and strings keep their values. The record
    //          can be loaded again. Releasing twice is harmless.
    void release();

    // Frees the run-time maps of the last detection (symbol, rule and
    // template maps) and resets their counts to -1. The grammar stays.
    void releaseScores();

    // requires: scoreTemplatesCount set by the caller.
    // ensures: a new pointer array; when src is not null it holds copies of
    //          scoreTemplatesCount pointers from src.
    void setScoreTemplates(CvMat** src);
};

// ---------------------------------------------------------------------------
// Detector facade
// ---------------------------------------------------------------------------

class DROVAN_EXPORT Drovan {
public:
    // ensures: empty() and getClass() == "empty".
    Drovan();
    // ensures: shares other's model without owning it; valid only while the
    //          owning facade lives and keeps that model.
    Drovan(const Drovan& other);
    // Loads the model file at path; an unreadable file ends the process with
    // status 1 (see Model).
    explicit Drovan(std::string path);
    explicit Drovan(const char* path);
    ~Drovan();

    // Shares other's model. A model this facade owned before is released
    // first, so reassignment leaks nothing.
    Drovan& operator=(const Drovan& other);

    // Reloads path into the held record (every facade sharing it sees the new
    // model) or allocates a model when none is held. Always returns true.
    bool loadModel(std::string path);

    bool empty() const;

    // The model's class name, "-" when the file had none, "empty" without a
    // model.
    std::string getClass() const;

    // Detection, overlap 0.5 for non-maximum suppression.
    // requires: image is a three-channel image of 8-bit, float or double
    //           depth; result is not null.
    // ensures: returns the threshold used (the model's own when thresh is
    //          2147483648.0) and stores in *result a new N x 6 CV_32FC1
    //          matrix (x1 y1 x2 y2 score component, best score first) or null
    //          when nothing is found. Without a model: prints a message on
    //          standard error, returns -999999.0 and leaves *result alone.
    float detect(IplImage* image, float thresh, CvMat** result);
    // Same with the given overlap threshold.
    float detect(IplImage* image, float thresh, double overlap, CvMat** result);
    // Loads imagePath in colour first; an unreadable image prints a message
    // on standard error and returns 999999.0, leaving *result alone.
    float detect(const char* imagePath, float thresh, CvMat** result);

    // Draws every row of detections onto image: a box in a colour from
    // rand() after srand(123456) and a score label.
    // requires: detections is not null.
    // ensures: returns the number of rows.
    int drawDetections(IplImage* image, CvMat* detections);

private:
    bool drawBB(IplImage* image, CvPoint p1, CvPoint p2, CvScalar colour,
                float score, int component);

    Model* model;
    bool isCopy;
};

// ---------------------------------------------------------------------------
// Exported detection functions
// ---------------------------------------------------------------------------

// Runs the whole pipeline on one image with a loaded model.
// ensures: returns the threshold used; *result holds the detection matrix or
//          null. The model keeps the score maps of this detection.
DROVAN_EXPORT float makeDetection(CvMat** result, IplImage* image, Model* model,
                                  float thresh, double overlap);

// Loads the model at modelPath, detects with overlap 0.5 and frees the model.
DROVAN_EXPORT float makeDetection(CvMat** result, IplImage* image,
                                  std::string modelPath, float thresh);

// Backtracks n scored start-symbol placements through the score maps that the
// last scoring pass left in model.
// requires: X, Y, L are 1-based column, row and level; S the scores; padx,
//           pady and scales those of the scored pyramid.
// ensures: *dets (n x 6: x1 y1 x2 y2 component score), *boxes
//          (n x 4*numfilters+2) and *info (9 x numsymbols x n) are new
//          CV_64FC1 matrices, all null when n < 1.
DROVAN_EXPORT void getDetections(Model* model, int padx, int pady,
                                 const float* scales, const int* X,
                                 const int* Y, const int* L, const double* S,
                                 int n, CvMat** dets, CvMat** boxes,
                                 CvMatND** info);

// ---------------------------------------------------------------------------
// Image and video input/output
// ---------------------------------------------------------------------------

// Loads an image file. flags > 0: three-channel 8-bit colour, 0: 8-bit grey,
// < 0: channels and depth as stored.
// ensures: a new IplImage with its own pixels that the caller releases with
//          cvReleaseImage, or null when the file is missing or not a
//          decodable image.
DROVAN_EXPORT IplImage* dvLoadImage(const char* path, int flags);

// Saves an image; the format follows the extension of path.
// ensures: true when the file was written; false when the extension names no
//          known format or the file cannot be written.
DROVAN_EXPORT bool dvSaveImage(const char* path, const IplImage* image);

// A video file opened for reading frame by frame.
struct DvCapture;

// ensures: a new capture, or null when the file cannot be opened as a video.
DROVAN_EXPORT DvCapture* dvCreateFileCapture(const char* path);

// ensures: the next frame as a three-channel 8-bit image owned by the
//          capture and valid until the next query or the release; null at
//          the end of the video or when a frame cannot be decoded.
DROVAN_EXPORT IplImage* dvQueryFrame(DvCapture* capture);

// ensures: the capture and its last frame are freed; *capture is null.
DROVAN_EXPORT void dvReleaseCapture(DvCapture** capture);

#endif
