// The problems the stages of a detection meet in their input and go on
// after: each is a value naming what went wrong, never a text. What a caller
// makes of them (a line the programs print, an error it throws, nothing) is
// its own affair.
#ifndef DROVAN_NUMERIC_PROBLEMS_H
#define DROVAN_NUMERIC_PROBLEMS_H

#include <functional>
#include <utility>

namespace drovan {

enum class Problem {
    // The symbol order met a symbol again while it was on the current path;
    // the walk did not enter it a second time.
    kGrammarCycle,
    // An image without three channels reached the resampling or the
    // features; the stage gave an empty result.
    kImageNotColour,
    // A resampling factor above 1, applied all the same.
    kScaleFactorAboveOne,
    // A resampling factor that leaves no pixel on a side; no image results.
    kScaledToNothing,
    // A run of filters that does not lie within the filters given (or is
    // empty); no filter was applied.
    kFilterRunOutsideFilters,
    // A filter that is missing or has another plane count than the map.
    kFilterPlanesDiffer,
    // A filter taller or wider than the map.
    kFilterLargerThanMap,
    // The thread of one filter could not be started; that filter has no
    // response.
    kThreadNotStarted,
};

// Where a stage reports each problem as it meets it, so that a caller that
// prints them keeps them in the order they arose among the rest of its
// output.
class ProblemReport {
public:
    // A report that drops every problem.
    ProblemReport() = default;
    // requires: receive may be called from several threads at once (the
    //           stages report from their workers), so it must be safe to.
    explicit ProblemReport(std::function<void(Problem)> receive) : receive_(std::move(receive)) {}

    // ensures: the problem reached the receiver, before this returns.
    void operator()(Problem problem) const {
        if (receive_) {
            receive_(problem);
        }
    }

private:
    std::function<void(Problem)> receive_;
};

}  // namespace drovan

#endif
