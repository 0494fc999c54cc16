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

// ensures: one of 20 saturated colours (BGR) that read on white and on
//   photos, none of them a grey (so that neither antialiased black text nor
//   a grid can hold it), chosen by the 32-bit FNV-1a hash of name. The same
//   name always gives the same colour; the classes of the shared models
//   (person, car, bicycle, bus, inriaperson) get five different ones.
inline cv::Scalar classColour(std::string_view name) {
    // As RGB, for reading; returned as BGR.
    static const unsigned char kPalette[20][3] = {
        {0, 114, 178},   {213, 94, 0},    {0, 158, 115},  {204, 121, 167}, {230, 159, 0},
        {86, 180, 233},  {160, 32, 240},  {128, 0, 0},    {0, 128, 0},     {0, 0, 192},
        {192, 0, 0},     {128, 128, 0},   {0, 128, 128},  {192, 0, 192},   {128, 128, 255},
        {139, 69, 19},   {255, 105, 180}, {64, 0, 128},   {0, 192, 192},   {192, 128, 0},
    };
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    const unsigned char* rgb = kPalette[hash % 20u];
    return cv::Scalar(rgb[2], rgb[1], rgb[0]);
}

}  // namespace drovan_tools

#endif
