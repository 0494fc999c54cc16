#include "drovan/option_values.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace drovan {

namespace {

// The shortest %g form that reads back as value: "5", "-1", "0.3", "1e+40",
// "nan", "inf".
std::string shortest(double value) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (!std::isfinite(value) || std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

}  // namespace

std::string thresholdRefusal(const std::string& given) {
    return "threshold takes a finite number, not '" + given + "'";
}

std::string overlapRefusal(const std::string& given) {
    return "overlap takes a number from 0 to 1, not '" + given + "'";
}

std::string thresholdProblem(double threshold) {
    // Thresholds are compared as floats; a double beyond their range would
    // become an infinity.
    const bool usable = std::fabs(threshold) <= std::numeric_limits<float>::max();
    return usable ? std::string() : thresholdRefusal(shortest(threshold));
}

std::string overlapProblem(double overlap) {
    const bool usable = overlap >= 0.0 && overlap <= 1.0;
    return usable ? std::string() : overlapRefusal(shortest(overlap));
}

}  // namespace drovan
