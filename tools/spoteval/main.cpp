// spoteval: evaluates spotbatch's records against annotated images (VOC
// folders, COCO instances files or CSV tables): per class the average
// precision of a benchmark's definition, and precision, recall and F1 of the
// records as they are, as a table, as JSON and as a precision-recall picture.
#include "evaluation.h"
#include "getopt_support.h"

#include <opencv2/imgcodecs.hpp>

#include <getopt.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The exit statuses. helpText states their values, so the two must change together.
const int kEvaluated = 0;
const int kSomeNotEvaluated = 1;
const int kRefused = 2;

struct Settings {
    // Empty means not given, which readCommandLine refuses.
    std::string annotations;
    // Absent unless --format is given; run then takes the format from guessedFormat.
    std::optional<spoteval::AnnotationFormat> format;
    spoteval::EvaluationOptions options;
    // An empty summaryPath or plotPath means that the output was not asked for, and writeOutputs
    // skips it.
    std::string summaryPath;
    std::string plotPath;
    std::vector<std::string> recordFiles;
};

enum class Action { Run, Help, Version, Refuse };

struct CommandLine {
    Action action = Action::Run;
    Settings settings;
    std::string error;  // the first fault, when refused
};

// Codes for options without a short form. They start at 256, above the character codes, so that
// none can equal a letter returned for a short option.
enum LongOnly { kFormat = 256, kIou, kMethod, kClass, kPlot, kVersion };

// An option with a short form carries that letter as its code, so one case in takeOption serves
// both spellings. The row of nulls ends the table, as getopt_long requires.
const option kOptions[] = {
    {"annotations", required_argument, nullptr, 'a'},
    {"format", required_argument, nullptr, kFormat},
    {"iou", required_argument, nullptr, kIou},
    {"method", required_argument, nullptr, kMethod},
    {"class", required_argument, nullptr, kClass},
    {"output", required_argument, nullptr, 'o'},
    {"plot", required_argument, nullptr, kPlot},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

std::string helpText() {
    return "Usage: spoteval --annotations PATH [options] RECORDS.jsonl ...\n"
           "Evaluates spotbatch's records against annotated images: per class the average\n"
           "precision, and precision, recall and F1 of the records' detections as they are.\n"
           "\n"
           "  RECORDS.jsonl          spotbatch's JSON Lines records ('-': standard input)\n"
           "  -a, --annotations PATH a VOC folder of XML files, a COCO instances JSON file or\n"
           "                         a CSV file image,class,x1,y1,x2,y2[,difficult]\n"
           "      --format F         voc, coco or csv (default: voc for a folder, coco for a\n"
           "                         .json file, csv otherwise)\n"
           "      --method M         voc07 (11-point AP), voc12 (area under the precision\n"
           "                         envelope) or coco (AP over IoU 0.50:0.05:0.95) (default voc07)\n"
           "      --iou X            overlap from 0 (excluded) to 1 that a match needs (default 0.5)\n"
           "      --class M=A        the model's class M is the annotations' class A (repeatable)\n"
           "  -o, --output FILE      write the summary as JSON to FILE\n"
           "      --plot FILE        draw the precision-recall curves into FILE (PNG)\n"
           "  -h, --help             show this help and exit\n"
           "      --version          show the version and exit\n"
           "\n"
           "Exit status: 0 evaluated, 1 some records were errors or had no annotation (the\n"
           "rest is evaluated), 2 bad command line, records or annotations.\n";
}

// One option into settings; the reason for refusing it, or "".
std::string takeOption(int code, const std::string& value, Settings* s) {
    // A repeated option replaces its earlier value, except for --class, which adds to the
    // mappings.
    switch (code) {
        case 'a': s->annotations = value; return "";
        case 'o': s->summaryPath = value; return "";
        case kPlot: s->plotPath = value; return "";
        case kFormat:
            // An unknown name leaves the format empty, but the reason returned here refuses the
            // run, so it is not mistaken for a format to guess.
            s->format = spoteval::formatNamed(value);
            return s->format ? "" : "--format takes voc, coco or csv, not '" + value + "'";
        case kMethod: {
            const std::optional<spoteval::Method> method = spoteval::methodNamed(value);
            if (!method) {
                return "--method takes voc07, voc12 or coco, not '" + value + "'";
            }
            s->options.method = *method;
            return "";
        }
        case kIou: {
            const std::optional<double> iou = drovan_tools::numberIn(value.c_str());
            // A threshold of 0 would let matchVoc accept a box that does not overlap at all,
            // because an overlap of 0 is not below it. 1 is allowed and asks for an exact fit.
            if (!iou || *iou <= 0 || *iou > 1) {
                return "--iou takes a number above 0 up to 1, not '" + value + "'";
            }
            s->options.iou = *iou;
            return "";
        }
        case kClass: {
            const std::string::size_type equals = value.find('=');
            // Both sides must be non-empty. The first '=' separates them, so a=b=c maps a to
            // "b=c".
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                return "--class takes MODELCLASS=ANNOTATIONCLASS, not '" + value + "'";
            }
            const std::string model = value.substr(0, equals);
            // emplace leaves an existing entry alone, so repeating the same mapping is accepted,
            // while a second, different target for the model's class is refused.
            const auto placed = s->options.classes.emplace(model, value.substr(equals + 1));
            if (!placed.second && placed.first->second != value.substr(equals + 1)) {
                return "--class maps '" + model + "' twice";
            }
            return "";
        }
        default: return "unknown option";
    }
}

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    // Bound to line.error, which decides at the end whether the command line is refused.
    const drovan_tools::FirstFault refuse(line.error);
    bool help = false;
    bool version = false;
    // Stops getopt_long from printing its own messages; the fault is reported through line.error
    // instead.
    opterr = 0;
    int code = 0;
    // The leading ':' makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option, so the two can be told apart.
    while ((code = getopt_long(argc, argv, ":a:o:h", kOptions, nullptr)) != -1) {
        if (code == 'h') {
            help = true;
        } else if (code == kVersion) {
            version = true;
        } else if (code == '?' || code == ':') {
            refuse(drovan_tools::getoptFault(code, argv));
        } else {
            // takeOption returns an empty string on success, and that is passed on here too.
            refuse(takeOption(code, optarg, &line.settings));
        }
    }
    // getopt_long leaves the operands from optind onwards. A lone "-" is an operand, which
    // readRecords takes as standard input.
    for (int i = optind; i < argc; ++i) {
        line.settings.recordFiles.emplace_back(argv[i]);
    }
    // Help and version come before any fault: "--iou 5 --help" shows the help and exits with
    // kEvaluated. Help wins when both are given.
    if (help || version) {
        line.action = help ? Action::Help : Action::Version;
        return line;
    }
    if (line.settings.annotations.empty()) {
        refuse("no annotations given (--annotations PATH)");
    }
    if (line.settings.recordFiles.empty()) {
        refuse("no records given (RECORDS.jsonl)");
    }
    line.action = line.error.empty() ? Action::Run : Action::Refuse;
    return line;
}

spoteval::RecordSet readRecords(const std::vector<std::string>& files) {
    // One set serves all files, so gather also finds a second record of the same image and class
    // when it comes from another file. The order of the files then decides which one is kept.
    spoteval::RecordSet set;
    for (const std::string& file : files) {
        if (file == "-") {
            spoteval::readRecords(std::cin, "standard input", &set);
        } else {
            spoteval::readRecordFile(file, &set);
        }
    }
    return set;
}

// ensures: what the run leaves out, on standard error.
void tellWhatWasLeftOut(const spoteval::Report& report) {
    // Goes to standard error, so that standard output carries the table alone.
    for (const std::string& warning : report.warnings) {
        std::cerr << "spoteval: warning: " << warning << "\n";
    }
    for (const spoteval::ErrorRecord& e : report.errors) {
        std::cerr << "spoteval: error record: " << e.input << (e.frame ? "#" + std::to_string(*e.frame) : "")
                  << ": " << e.error << "\n";
    }
    for (const std::string& input : report.unannotated) {
        std::cerr << "spoteval: no annotation for " << input << "\n";
    }
    // The same condition makes run return kSomeNotEvaluated. Warnings alone change neither this
    // line nor the exit status.
    if (!report.errors.empty() || !report.unannotated.empty()) {
        std::cerr << "spoteval: not evaluated: " << report.errors.size() << " error records, "
                  << report.unannotated.size() << " inputs without annotation\n";
    }
}

// ensures: "" and the summary and picture written where asked, or why not.
std::string writeOutputs(const Settings& s, const spoteval::Report& report) {
    if (!s.summaryPath.empty()) {
        std::ofstream out(s.summaryPath, std::ios::binary);
        out << spoteval::summaryText(report, 2) << "\n";
        // Closing flushes the stream, so the test below sees a write that fails late, such as on a
        // full disk, as well as a file that could not be opened.
        out.close();
        if (!out) {
            return "cannot write the summary " + s.summaryPath;
        }
    }
    if (!s.plotPath.empty()) {
        bool written = false;
        try {
            // imwrite picks the format from the file's extension and throws when it knows none for
            // it. The exception leaves written false, so both kinds of failure end in the same
            // message.
            written = cv::imwrite(s.plotPath, spoteval::drawPrecisionRecall(report, cv::Size(800, 600)));
        } catch (const cv::Exception&) {
        }
        if (!written) {
            return "cannot write the picture " + s.plotPath + " (a PNG file name, in a folder that exists)";
        }
    }
    return "";
}

int run(const Settings& s) {
    spoteval::Report report;
    try {
        // The annotations are read before the records, so when both are faulty the annotations'
        // fault is the one reported.
        const spoteval::Annotations annotations = spoteval::readAnnotations(
            s.annotations, s.format ? *s.format : spoteval::guessedFormat(s.annotations));
        report = spoteval::evaluate(readRecords(s.recordFiles), annotations, s.options);
    } catch (const spoteval::EvaluationError& e) {
        // Nothing has been printed or written at this point, so a refused input leaves no partial
        // table or summary.
        std::cerr << "spoteval: " << e.what() << std::endl;
        return kRefused;
    }
    tellWhatWasLeftOut(report);
    // Printed and flushed before the files are written: the table is out even if writeOutputs then
    // fails and the status becomes kRefused.
    std::cout << spoteval::summaryTable(report) << std::flush;
    const std::string failed = writeOutputs(s, report);
    if (!failed.empty()) {
        std::cerr << "spoteval: " << failed << std::endl;
        return kRefused;
    }
    return report.errors.empty() && report.unannotated.empty() ? kEvaluated : kSomeNotEvaluated;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = readCommandLine(argc, argv);
    switch (line.action) {
        case Action::Help: std::cout << helpText(); return kEvaluated;
        case Action::Version: std::cout << "spoteval (Drovan) " DROVAN_VERSION_TEXT << std::endl; return kEvaluated;
        case Action::Refuse:
            std::cerr << "spoteval: " << line.error << "\nTry 'spoteval --help'." << std::endl;
            return kRefused;
        default: break;
    }
    try {
        // run handles EvaluationError itself; running out of memory while reading or scoring is
        // caught here and ends with the same status.
        return run(line.settings);
    } catch (const std::bad_alloc&) {
        std::cerr << "spoteval: out of memory" << std::endl;
        return kRefused;
    }
}
