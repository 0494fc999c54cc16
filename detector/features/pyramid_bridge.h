// TEMPORARY bridge to the CvMatND pyramid until the C-free pyramid lands.
#ifndef DROVAN_FEATURES_PYRAMID_BRIDGE_H
#define DROVAN_FEATURES_PYRAMID_BRIDGE_H
#include "grammar/workspace.h"
#include "numeric/image_view.h"
namespace drovan {
void buildPaddedPyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady, Workspace& workspace);
}
#endif
