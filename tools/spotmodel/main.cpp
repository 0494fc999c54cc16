// spotmodel: shows what a part model holds, in words (info) or as a picture
// of its filters, parts and deformation costs (draw).
#include "command_line.h"
#include "info_text.h"

#include <drovan/detector.hpp>
#include <drovan/model_info.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs one action per call and returns its exit status, which main passes on unchanged. Info and
// Draw both load the detector and go through drovan::describe; info then prints JSON or words,
// while draw encodes a picture in memory and writes it to a file. Refusals (2) cover bad command
// lines and models that do not load; failures (1) cover drawing, encoding and output. Reasons go
// to standard error through complain, apart from the report.
const int kDone = 0;
const int kFailed = 1;
const int kRefused = 2;

int complain(const std::string& reason, int status) {
    std::cerr << "spotmodel: " << reason << std::endl;
    return status;
}

// An empty result means the reason has already been printed, so main only has to return kRefused.
std::optional<drovan::Detector> loadModel(const std::string& path) {
    try {
        return drovan::Detector(path);
    } catch (const drovan::Error& e) {
        complain("cannot load the model " + drovan::printable(path) + ": " + e.what(), kRefused);
        return std::nullopt;
    }
}

int info(const drovan::Detector& detector, bool json) {
    const std::string description = drovan::modelInfoJson(drovan::describe(detector));
    std::cout << (json ? description + "\n" : spotmodel::infoText(description));
    // Output may still sit in the stream's buffer, so a write error can first show at this flush.
    return std::cout.flush() ? kDone : complain("cannot write to standard output", kFailed);
}

// ensures: true when all of bytes reached the file at path.
bool writeFile(const std::string& path, const std::vector<uchar>& bytes, std::string* error) {
    // The deleter closes the file on the early returns below; it is not called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    // fwrite may only fill the buffer; fflush brings out errors such as a full disk.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    // release() gives up ownership first, so the deleter cannot close the file a second time.
    if (std::fclose(file.release()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

int draw(const drovan::Detector& detector, const spotmodel::CommandLine& line) {
    const drovan::ModelDescription model = drovan::describe(detector);
    // A component the model lacks is a fault of the command line.
    const bool noSuchComponent =
        line.component && *line.component > static_cast<int>(model.components.size());
    // Encoding finishes before the output file is opened, so a failure up to there leaves an
    // existing file untouched.
    std::vector<uchar> encoded;
    try {
        const drovan::ModelPicture picture = drovan::drawModel(model, line.component);
        // Needs the dot that pictureFormatProblem checked for: "out/model.png" gives ".png", but
        // without a dot substr would throw.
        if (!cv::imencode(line.output.substr(line.output.rfind('.')), picture.image, encoded)) {
            return complain("cannot encode the picture for " + line.output, kFailed);
        }
    } catch (const drovan::Error& e) {
        // With 3 components, a requested 4 yields kRefused here, while an error for component 3
        // yields kFailed.
        return complain(std::string("cannot draw the model: ") + e.what(), noSuchComponent ? kRefused : kFailed);
    } catch (const cv::Exception& e) {
        return complain("cannot encode the picture for " + line.output + ": " + e.what(), kFailed);
    }
    std::string error;
    if (!writeFile(line.output, encoded, &error)) {
        return complain("cannot write " + line.output + ": " + error, kFailed);
    }
    return kDone;
}

// ensures: "" when OpenCV writes pictures of the format that path's
//          extension names, otherwise why not.
std::string pictureFormatProblem(const std::string& path) {
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: in "out.d/model" the dot is at 3 and the
    // slash at 5, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "the picture file " + path + " has no extension to name its format (.png)";
    }
    // Stays false if OpenCV throws, so an exception counts as an unsupported format.
    bool writable = false;
    try {
        writable = cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
    }
    return writable ? "" : "cannot write pictures of the format " + path.substr(dot);
}

}  // namespace

int main(int argc, char** argv) {
    const spotmodel::CommandLine line = spotmodel::readCommandLine(argc, argv);
    switch (line.action) {
        case spotmodel::Action::Help:
            std::cout << spotmodel::helpText();
            return std::cout.flush() ? kDone : kFailed;
        case spotmodel::Action::Version:
            std::cout << "spotmodel (Drovan) " << drovan::version() << std::endl;
            return std::cout ? kDone : kFailed;
        case spotmodel::Action::Refuse:
            return complain(line.error + "\nTry 'spotmodel --help' for more information.", kRefused);
        case spotmodel::Action::Info:
        case spotmodel::Action::Draw:
            break;
    }
    // Checked before loading, so an unusable file name is refused without reading the model.
    if (line.action == spotmodel::Action::Draw) {
        if (const std::string problem = pictureFormatProblem(line.output); !problem.empty()) {
            return complain(problem, kRefused);
        }
    }
    const std::optional<drovan::Detector> detector = loadModel(line.model);
    if (!detector) {
        return kRefused;
    }
    return line.action == spotmodel::Action::Info ? info(*detector, line.json) : draw(*detector, line);
}
