// The instruction sets that the vector stages are built for, and which of
// them this processor runs. The processor is asked once; which target a
// detection uses is part of its settings, so that every target can be run
// and compared on any machine that has it.
#ifndef DROVAN_NUMERIC_CPU_TARGET_H
#define DROVAN_NUMERIC_CPU_TARGET_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovan {

// The widest instructions a stage may use, in increasing width. A stage
// without code of a target's width uses its widest code below it: the
// pyramid's loops have AVX2 and baseline forms, the distance transform's
// lanes need AVX2 or AVX-512, the convolution has all three widths.
enum class VectorTarget { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// A target that this processor does not run, or a name that is none.
class UnsupportedTarget : public std::runtime_error {
public:
    explicit UnsupportedTarget(const std::string& what);
};

// ensures: "baseline", "avx2" or "avx512", the names that parseVectorTarget
//          reads.
std::string vectorTargetName(VectorTarget target);

// ensures: the target of that name, or none for any other text.
std::optional<VectorTarget> parseVectorTarget(const std::string& name);

// ensures: whether this processor and operating system run the target's
//          instructions (the baseline always); the processor is asked on the
//          first call only.
bool targetSupported(VectorTarget target);

// ensures: every target that targetSupported accepts, widest first; the
//          baseline is always the last.
std::vector<VectorTarget> supportedTargets();

// ensures: supportedTargets().front().
VectorTarget widestTarget();

// ensures: target, when this processor runs it.
// throws: UnsupportedTarget naming the target otherwise.
VectorTarget checkedTarget(VectorTarget target);

// ensures: the target that the environment variable DROVAN_VECTOR_TARGET
//          names when it is set and not empty, otherwise widestTarget().
// throws: UnsupportedTarget when the variable names no target or one that
//         this processor does not run.
VectorTarget targetFromEnvironment();

}  // namespace drovan

#endif
