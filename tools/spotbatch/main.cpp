// spotbatch: runs one or more models over many images, videos and folders
// of them, and writes what each model finds in each image and video frame as
// JSON Lines, optionally with annotated copies of the inputs.
#include "batch.h"
#include "command_line.h"
#include "console.h"
#include "csv_records.h"
#include "destination.h"
#include "inputs.h"
#include "interruption.h"
#include "overwrite_guard.h"
#include "pending_file.h"
#include "records.h"
#include "resume.h"

#include <drovan/detector.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Exit statuses. kSomeFailed also covers output that could not be written, and kRefused also
// covers running out of memory, even after processing has begun.
const int kAllProcessed = 0;
const int kSomeFailed = 1;
const int kRefused = 2;

int refuse(const std::string& reason) {
    std::cerr << "spotbatch: " << reason << std::endl;
    return kRefused;
}

// The run reports failed inputs itself, so OpenCV's and FFmpeg's own
// warnings about them are kept quiet unless the user asked for them.
void quietDecoders() {
    // The final 0 leaves a value already in the environment as it is, which is how the user's own
    // choice wins here.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
    if (!std::getenv("OPENCV_LOG_LEVEL")) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
}

// ensures: true and every model loaded, or false after saying which failed.
bool loadModels(const std::vector<std::string>& paths, std::vector<drovan::Detector>* detectors) {
    // Detectors are added in the order of the paths, so index k means the same model here and in
    // the settings; resumptionOf() relies on that when it looks up thresholds. On failure the
    // models loaded so far stay in the vector.
    for (const std::string& path : paths) {
        try {
            detectors->emplace_back(path);
        } catch (const drovan::Error& e) {
            std::cerr << "spotbatch: cannot load the model " << path << ": " << e.what() << std::endl;
            return false;
        }
    }
    return true;
}

bool isFolder(const std::string& path) {
    // The overload with an error code gives false for a path that is missing or cannot be
    // examined, where the other one could throw.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// ensures: "" and the folder of the annotated copies exists, or why not.
std::string makeDrawFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The result of create_directories is no test, since it is false for a folder that already
    // exists. The error code and a fresh look at the path decide instead, and the message adds a
    // cause only when there is one.
    if (error || !isFolder(folder)) {
        return "cannot make the folder " + folder + (error ? ": " + error.message() : std::string());
    }
    return "";
}

// requires: settings.resume, so that the output is a file.
// throws: ResumeRefused.
std::optional<spotbatch::Resumption> resumptionOf(const spotbatch::Settings& settings,
                                                  const spotbatch::Destination& destination,
                                                  const std::vector<drovan::Detector>& detectors,
                                                  const std::vector<spotbatch::Input>& inputs) {
    if (destination.kind != spotbatch::Destination::Kind::Replace) {
        throw spotbatch::ResumeRefused("--resume reads back the records of -o FILE; the output " + settings.output +
                                       " is a stream (a FIFO or a device)");
    }
    spotbatch::RecordedRun run;
    for (const spotbatch::Input& input : inputs) {
        run.inputs.push_back(input.path);
    }
    for (size_t k = 0; k < detectors.size(); ++k) {
        // The threshold recorded is the one in effect: the setting for model k if there is one,
        // otherwise the model's own.
        const float threshold = spotbatch::thresholdOf(settings, k).value_or(detectors[k].threshold());
        run.models.push_back({detectors[k].path(), detectors[k].className(), threshold});
    }
    run.every = settings.every;
    run.videosRedoneWhole = !settings.drawDir.empty();
    return spotbatch::resumptionFor(destination.path, run);
}

// A run from the start writes its records into the partial file afresh.
void tellOfAReplacedPartialFile(const std::optional<spotbatch::Destination>& destination) {
    if (!destination || destination->kind != spotbatch::Destination::Kind::Replace) {
        return;
    }
    const std::string partial = spotbatch::partialPathOf(destination->path);
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing partial file. If the path cannot be examined, exists() is false and nothing is
    // said.
    if (std::filesystem::exists(std::filesystem::symlink_status(partial, error))) {
        std::cerr << "spotbatch: " << partial << " of an earlier run is started afresh (--resume would go on from it)"
                  << std::endl;
    }
}

// Carries out one run and returns its exit status. Whatever can be refused is checked first, from
// models and inputs to the output, the draw folder and resuming, and the record writer is opened
// only after that. From then on a failing input adds to the tally instead of refusing the run.
int run(const spotbatch::Settings& settings) {
    quietDecoders();
    std::vector<drovan::Detector> detectors;
    if (!loadModels(settings.models, &detectors)) {
        return kRefused;
    }
    std::vector<const drovan::Detector*> models;
    // Pointers are taken only once every model is loaded, because a growing vector moves its
    // elements. The detectors must not be added to or removed after this.
    for (const drovan::Detector& d : detectors) {
        models.push_back(&d);
    }
    std::vector<spotbatch::Input> inputs;
    try {
        inputs = spotbatch::expandInputs(settings.sources, settings.recursive);
    } catch (const spotbatch::UnreadableList& e) {
        return refuse(e.what());
    }
    // Asked before the draw folder is made or the output opened, so a refusal here leaves the file
    // system untouched by this function.
    if (const std::string reason = spotbatch::overwrittenFile(settings, inputs); !reason.empty()) {
        return refuse(reason);
    }
    std::optional<spotbatch::Destination> destination;
    // With no output named, or "-", destination stays empty. The resume branch below dereferences
    // it unchecked and so depends on --resume coming with an output file.
    if (!settings.output.empty() && settings.output != "-") {
        try {
            destination = spotbatch::destinationOf(settings.output);
        } catch (const spotbatch::RefusedDestination& e) {
            return refuse(e.what());
        }
    }
    if (!settings.drawDir.empty()) {
        if (const std::string reason = makeDrawFolder(settings.drawDir); !reason.empty()) {
            return refuse(reason);
        }
    }

    std::optional<spotbatch::Resumption> resumption;
    if (settings.resume) {
        try {
            resumption = resumptionOf(settings, *destination, detectors, inputs);
        } catch (const spotbatch::ResumeRefused& e) {
            return refuse(e.what());
        }
        // An empty resumption is no error: the run then goes on from the default starting point
        // below.
        if (resumption && resumption->finished) {
            // The run ended; its output is kept as it is.
            spotbatch::Console(false, 0).summary(resumption->point.tally);
            // The status comes from the recorded tally, so repeating a finished run that had 2
            // errors gives kSomeFailed again without processing anything.
            return resumption->point.tally.errors == 0 ? kAllProcessed : kSomeFailed;
        }
    } else {
        tellOfAReplacedPartialFile(destination);
    }
    // A default ResumePoint stands in when there is nothing to resume, so the writer, the tally
    // and processAll() are called the same way for new and resumed runs.
    const spotbatch::ResumePoint start = resumption ? resumption->point : spotbatch::ResumePoint();

    spotbatch::removePendingFilesOnInterruption();
    std::unique_ptr<spotbatch::RecordWriter> records;
    try {
        records = std::make_unique<spotbatch::RecordWriter>(settings.output, start.keptBytes);
    } catch (const std::system_error& e) {
        return refuse(e.what());
    } catch (const spotbatch::RefusedDestination& e) {
        return refuse(e.what());
    }
    spotbatch::Console console(isatty(STDERR_FILENO) == 1, static_cast<long>(inputs.size()));
    spotbatch::Batch batch(settings, models, *records, console);
    batch.startFrom(start.tally);
    try {
        if (settings.format == spotbatch::RecordFormat::Csv) {
            records->writeText(spotbatch::csvHeader());
            records->endUnit();
        }
        batch.processAll(inputs, start);
        // Must stand between processing and finish(): an interruption that processAll() returned
        // from normally would otherwise let an incomplete run finish its records.
        spotbatch::throwIfInterrupted();
        records->finish();
    } catch (const spotbatch::Interrupted&) {
        // Raises the signal again while records and batch still exist, as both are declared
        // outside the try block. If the signal ends the process here, their destructors do not
        // run, and removing pending files is left to the handler.
        spotbatch::endIfInterrupted();
    } catch (const spotbatch::OutputFailure& e) {
        console.message(e.what());
        spotbatch::Tally tally = batch.tally();
        // The lost output counts as one error more, on a copy of the tally: 3 failed inputs are
        // summed up as 4 errors, and a run without failed inputs still reports 1.
        ++tally.errors;
        console.summary(tally);
        return kSomeFailed;
    }
    console.summary(batch.tally());
    return batch.tally().errors == 0 ? kAllProcessed : kSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const spotbatch::CommandLine line = spotbatch::readCommandLine(argc, argv);
    switch (line.action) {
        case spotbatch::Action::Help:
            std::cout << spotbatch::helpText();
            // Standard output is buffered, so a full disk may show only when it is flushed; doing
            // that here lets the status report it. For the version, std::endl has already flushed.
            return std::cout.flush() ? kAllProcessed : kSomeFailed;
        case spotbatch::Action::Version:
            std::cout << "spotbatch (Drovan) " << drovan::version() << std::endl;
            return std::cout ? kAllProcessed : kSomeFailed;
        case spotbatch::Action::Refuse:
            return refuse(line.error + "\nTry 'spotbatch --help' for more information.");
        case spotbatch::Action::Run:
            break;
    }
    int status;
    try {
        status = run(line.settings);
    } catch (const std::bad_alloc&) {
        // Pending files are removed on the way out.
        status = refuse("out of memory");
    }
    // An interruption that came too late to stop the run still ends it as
    // the signal does.
    spotbatch::endIfInterrupted();
    return status;
}
