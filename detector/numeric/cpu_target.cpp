/*
 * Chooses a vector target from the environment or from what the processor reports. The processor's
 * answers are cached on first use, and targetSupported turns them into a yes or no per target.
 * Listing, checking and the environment lookup all go through that one test, and refusals are
 * thrown as UnsupportedTarget.
 */
#include "numeric/cpu_target.h"

#include <cstdlib>

namespace drovan {

namespace {

struct ProcessorFeatures {
    bool avx2;
    bool avx512f;
};

const ProcessorFeatures& processorFeatures() {
    // Initialising a function-local static runs the lambda once, even when threads make the first
    // call together.
    static const ProcessorFeatures features = [] {
        __builtin_cpu_init();
        return ProcessorFeatures{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
    }();
    return features;
}

// supportedTargets keeps this order, so the widest supported entry comes first; a target missing
// here could be neither parsed nor listed.
constexpr VectorTarget kWidestFirst[] = {VectorTarget::kAvx512, VectorTarget::kAvx2, VectorTarget::kBaseline};

}  // namespace

UnsupportedTarget::UnsupportedTarget(const std::string& what) : std::runtime_error(what) {}

std::string vectorTargetName(VectorTarget target) {
    switch (target) {
        case VectorTarget::kAvx512:
            return "avx512";
        case VectorTarget::kAvx2:
            return "avx2";
        case VectorTarget::kBaseline:
            break;
    }
    return "baseline";
}

// Comparing with vectorTargetName keeps both directions on one set of spellings; the match is
// exact, so AVX2 in capitals gives none.
std::optional<VectorTarget> parseVectorTarget(const std::string& name) {
    for (VectorTarget target : kWidestFirst) {
        if (name == vectorTargetName(target)) {
            return target;
        }
    }
    return std::nullopt;
}

bool targetSupported(VectorTarget target) {
    switch (target) {
        case VectorTarget::kAvx512:
            return processorFeatures().avx512f;
        case VectorTarget::kAvx2:
            return processorFeatures().avx2;
        case VectorTarget::kBaseline:
            break;
    }
    return true;
}

std::vector<VectorTarget> supportedTargets() {
    std::vector<VectorTarget> targets;
    for (VectorTarget target : kWidestFirst) {
        if (targetSupported(target)) {
            targets.push_back(target);
        }
    }
    return targets;
}

// front() is valid because targetSupported accepts the baseline unconditionally, so the list has
// at least one entry.
VectorTarget widestTarget() { return supportedTargets().front(); }

VectorTarget checkedTarget(VectorTarget target) {
    if (!targetSupported(target)) {
        throw UnsupportedTarget("the vector target " + vectorTargetName(target) +
                                " needs instructions that this processor does not run");
    }
    return target;
}

VectorTarget targetFromEnvironment() {
    const char* value = std::getenv("DROVAN_VECTOR_TARGET");
    if (!value || !*value) {
        return widestTarget();
    }
    const std::optional<VectorTarget> target = parseVectorTarget(value);
    if (!target) {
        throw UnsupportedTarget("DROVAN_VECTOR_TARGET=" + std::string(value) +
                                " names no vector target (baseline, avx2 or avx512)");
    }
    // A named target is refused here rather than replaced by a narrower one.
    if (!targetSupported(*target)) {
        throw UnsupportedTarget("DROVAN_VECTOR_TARGET=" + std::string(value) +
                                " needs instructions that this processor does not run");
    }
    return *target;
}

}  // namespace drovan
