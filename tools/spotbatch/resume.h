// Reading back what an earlier run wrote (OUTPUT.partial, or a finished
// OUTPUT) to find where a resumed run goes on. Records come in input order,
// and for each input in a fixed shape: an image's one result per model, then
// the errors of its copy; a video's frames in order, each one result per
// model (or an error) and the errors of its copy, then the video's own
// errors; an input that failed as a whole, one error. So the records alone
// tell which inputs and frames are done, and whether they are the ones this
// command line would make.
#ifndef DROVAN_SPOTBATCH_RESUME_H
#define DROVAN_SPOTBATCH_RESUME_H

#include "console.h"

#include <sys/types.h>

#include <cstddef>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spotbatch {

// What the records of a run name, as this command line would write them.
struct RecordedRun {
    struct Model {
        std::string path;
        std::string className;
        float threshold;  // the one used
    };
    std::vector<std::string> inputs;  // paths, in input order
    std::vector<Model> models;        // in -m order
    int every = 1;
    bool videosRedoneWhole = false;   // an annotated video cannot be taken up
                                      // in its middle
};

// How a finished input's records say it was read.
enum class DoneAs { Picture, Video, Failure };

// Where a resumed run goes on.
struct ResumePoint {
    size_t doneInputs = 0;  // inputs [0, doneInputs) are complete
    long nextFrame = 0;     // input doneInputs, a video, goes on from here
    off_t keptBytes = 0;    // the leading bytes of the file that are kept
    Tally tally;            // what the kept records count
    std::vector<DoneAs> done;  // each complete input
};

// The records do not come from this command line, or from no run at all.
class ResumeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// file: read back from its start; name: how messages name it; finished: the run
// that wrote it ended (OUTPUT) rather than stopped (OUTPUT.partial).
// ensures: the records of a stopped run are kept up to their last whole
//          line and less the last image or frame they hold (its write may
//          have been cut short anywhere, a record whole or not); a video
//          whose last frame goes is taken up at that frame, or redone whole
//          when videosRedoneWhole or when its own closing errors go. A
//          finished run's records are kept whole and hold every input.
// throws: ResumeRefused naming the first line that this command line would
//         not have written (another input, model, threshold or --every, a
//         line that is no record), or a finished run that lacks inputs.
ResumePoint resumePointOf(std::istream& file, const std::string& name, bool finished, const RecordedRun& run);

// What a resumed run goes on from.
struct Resumption {
    std::string file;       // the file read back
    bool finished = false;  // it is the output itself: nothing is left to do
    ResumePoint point;
};

// destination: the file the records go to (at the end of its links).
// ensures: the resumption from destination's partial file when there is
//          one, else from destination when it exists; none without either.
// throws: ResumeRefused, see resumePointOf, or when a file cannot be read.
std::optional<Resumption> resumptionFor(const std::string& destination, const RecordedRun& run);

}  // namespace spotbatch

#endif
