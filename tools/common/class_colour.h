// The colour that stands for a class in every picture the programs draw:
// a fixed function of the class's name, so that a class keeps its colour
// from one picture, run and program to the next. Header only and on OpenCV's
// core alone, so that any program can use it.
#ifndef DROVAN_TOOLS_COMMON_CLASS_COLOUR_H
#define DROVAN_TOOLS_COMMON_CLASS_COLOUR_H

#include <opencv2/core.hpp>

#include <cstdint>
#include <string_view>

namespace drovan_tools {

// ensures: a BGR colour of full saturation and three-quarter brightness (so
//   that it reads on white and on photos) whose hue is the 32-bit FNV-1a hash
//   of name taken onto 360 degrees; the same name always gives the same colour.
inline cv::Scalar classColour(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    const double hue = static_cast<double>(hash % 360u);
    // HSV to RGB with S = 1 and V = 192: one channel full, one empty, the
    // third rising or falling within each sixth of the circle.
    const double v = 192.0;
    const int sector = static_cast<int>(hue / 60.0);
    const double rising = v * (hue - 60.0 * sector) / 60.0;
    const double falling = v - rising;
    double r = 0, g = 0, b = 0;
    switch (sector) {
        case 0: r = v; g = rising; break;
        case 1: r = falling; g = v; break;
        case 2: g = v; b = rising; break;
        case 3: g = falling; b = v; break;
        case 4: r = rising; b = v; break;
        default: r = v; b = falling; break;
    }
    return cv::Scalar(static_cast<int>(b), static_cast<int>(g), static_cast<int>(r));
}

}  // namespace drovan_tools

#endif
