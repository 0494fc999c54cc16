// Annotated boxes read from VOC folders of XML files, COCO instances files
// and CSV tables.
#ifndef DROVAN_SPOTEVAL_ANNOTATIONS_H
#define DROVAN_SPOTEVAL_ANNOTATIONS_H

#include "matching.h"
#include "records.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spoteval {

enum class AnnotationFormat { Voc, Coco, Csv };

// The annotated images, each under the name an input is matched by: the
// file stem for VOC, the file name for COCO and CSV.
struct Annotations {
    AnnotationFormat format = AnnotationFormat::Voc;
    // image name -> class name -> boxes; an annotated image without boxes
    // is present with no classes.
    std::map<std::string, std::map<std::string, std::vector<TruthBox>>> images;
};

// ensures: the format named by text ("voc", "coco", "csv"), if any.
std::optional<AnnotationFormat> formatNamed(const std::string& text);

// ensures: the format of path when none is given: a folder is VOC, a file
//   ending in .json COCO, any other file CSV.
AnnotationFormat guessedFormat(const std::string& path);

// throws: EvaluationError naming the file and the element (VOC, COCO) or the
//   line (CSV) of the first fault: a file that cannot be read or parsed, a
//   missing or non-numeric corner, a box whose second corner lies before its
//   first (COCO: a negative width or height), an object without a class, a
//   COCO annotation of an unknown image or category, two COCO images of one
//   file name.
Annotations readAnnotations(const std::string& path, AnnotationFormat format);

// ensures: the name under which format holds the annotations of input (a
//   path as spotbatch records it) and, for a video, of its frame: the stem
//   (VOC) or file name (COCO, CSV), followed by "#" and the frame's index.
std::string annotationKey(const std::string& input, const std::optional<long>& frame, AnnotationFormat format);

}  // namespace spoteval

#endif
