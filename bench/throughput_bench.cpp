// Images per second over many photos and frames per second over a clip,
// against the ideal: the CPUs the process may use times the rate of one
// detection on one thread, measured in the same run.
//
// usage: throughput_bench [rounds] [data folder] [part]
//   rounds: repetitions of every measurement (default 2); the fastest
//           counts, and the configurations take turns, so that a moment
//           when the machine is busy with other work costs one repetition.
//   data folder: the shared data (default ../shared/data beside the source).
//   part: "photos" or "clip" to measure that part alone (default: both).
//
// Prints, in one run, for inriaperson_final and person_final:
// - one detection on one thread at 640 x 480 (the mean of the three shared
//   photos brought to that size, each the fastest of the rounds), and the
//   ideal rate it gives;
// - spotbatch over 120 photos of 640 x 480 (made from the shared photos in a
//   temporary folder, each a different crop) with --jobs 1 and with its
//   own choice, and the library's window of images in flight on the same
//   files, in images per second and as a share of the ideal;
// and for inriaperson_final on 50 frames of the shared clip (640 x 480):
// spotbatch with --jobs 1 and with its own choice, and spotclip, in frames
// per second and as a share of the ideal, here taken from the one-thread
// rate on three of the clip's own frames (a street scene has other
// candidates to backtrack than the photos; the photo's ideal is printed
// beside it), with the time one thread takes to decode the clip;
// - the start-up of a program (spotbatch over one tiny image: the process,
//   its libraries, the model), and each program's share net of it, since
//   a short run pays it in full;
// - the peak resident memory of each program's run;
// - the images and threads the library's window chooses for each;
// - a matrix of spotbatch runs with K images in flight of T threads each
//   (K x T about the CPUs) over the same photos and the clip: rate, share of
//   the ideal and peak resident memory of each, which is what the window's
//   choice is made from;
// - the machine's own limit: the one-thread rate of a detection while one
//   such detection runs in each of as many processes as there are CPUs,
//   against that of one alone.
// The machine's load before and after is printed, since other work on it
// lowers every figure.

#include "child_run.h"

#include "drovan/detector.hpp"
#include "drovan/in_flight.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPhotos = 120;
constexpr int kFrames = 50;
const cv::Size kPhotoSize(640, 480);
const char* const kSources[] = {"000034", "000061", "000084"};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The shared photos at 640 x 480.
std::vector<cv::Mat> sourcePhotos(const std::string& data) {
    std::vector<cv::Mat> photos;
    for (const char* name : kSources) {
        const cv::Mat photo = cv::imread(data + "/images/" + name + ".jpg");
        if (photo.empty()) {
            return {};
        }
        cv::Mat resized;
        cv::resize(photo, resized, kPhotoSize, 0.0, 0.0, cv::INTER_AREA);
        photos.push_back(resized);
    }
    return photos;
}

// kPhotos photos of 640 x 480, each a different crop of a shared photo.
std::vector<std::string> writePhotos(const std::vector<cv::Mat>& sources, const std::string& dir) {
    std::vector<std::string> paths;
    for (int k = 0; k < kPhotos; ++k) {
        const cv::Mat& source = sources[static_cast<size_t>(k) % sources.size()];
        const double share = 0.8 + 0.2 * ((k / 3) % 10) / 9.0;
        const cv::Size crop(static_cast<int>(source.cols * share), static_cast<int>(source.rows * share));
        const int step = (k / 30) % 4;
        const cv::Rect window(cv::Point((source.cols - crop.width) * step / 3, (source.rows - crop.height) * (3 - step) / 3),
                              crop);
        cv::Mat photo;
        cv::resize(source(window), photo, kPhotoSize, 0.0, 0.0, cv::INTER_AREA);
        char name[32];
        std::snprintf(name, sizeof name, "/photo%03d.jpg", k);
        paths.push_back(dir + name);
        cv::imwrite(paths.back(), photo, {cv::IMWRITE_JPEG_QUALITY, 95});
    }
    return paths;
}

// Seconds of one detection on one thread: for each image the fastest of
// rounds, then their mean.
double oneThreadSeconds(const drovan::Detector& detector, const std::vector<cv::Mat>& images, int rounds) {
    drovan::Options options;
    options.threads = 1;
    double total = 0.0;
    for (const cv::Mat& image : images) {
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) {
            const Clock::time_point start = Clock::now();
            detector.detect(image, options);
            best = std::min(best, secondsSince(start));
        }
        total += best;
    }
    return total / static_cast<double>(images.size());
}

// The first count frames of a video.
std::vector<cv::Mat> framesOf(const std::string& path, int count) {
    cv::VideoCapture video(path);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (static_cast<int>(frames.size()) < count && video.read(frame)) {
        frames.push_back(frame.clone());
    }
    return frames;
}

// Three frames spread over the clip: its one-thread rate, like the photos'.
std::vector<cv::Mat> sampledFrames(const std::vector<cv::Mat>& frames) {
    std::vector<cv::Mat> sample;
    for (size_t k = 0; k < 3 && !frames.empty(); ++k) {
        sample.push_back(frames[k * (frames.size() - 1) / 2]);
    }
    return sample;
}

// Seconds to decode every frame of a video on one thread, the fastest of
// rounds.
double decodingSeconds(const std::string& path, int rounds) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point start = Clock::now();
        cv::VideoCapture video(path);
        cv::Mat frame;
        while (video.read(frame)) {
        }
        best = std::min(best, secondsSince(start));
    }
    return best;
}

// Seconds for the library's window to read and detect every file.
double windowSeconds(const drovan::Detector& detector, const std::vector<std::string>& paths) {
    const Clock::time_point start = Clock::now();
    drovan::DetectionsInFlight flight({&detector}, drovan::Options());
    flight.expect(static_cast<long>(paths.size()));
    int failed = 0;
    auto take = [&] { failed += flight.next().error ? 1 : 0; };
    for (const std::string& path : paths) {
        if (flight.full()) {
            take();
        }
        flight.submit([path] { return cv::imread(path); });
    }
    while (!flight.empty()) {
        take();
    }
    return failed ? -1.0 : secondsSince(start);
}

struct Measure {
    const char* name;
    double best = 1e30;  // seconds
    long peakKilobytes = 0;  // of a program's runs, the largest

    void add(double seconds) {
        if (seconds >= 0.0) {
            best = std::min(best, seconds);
        }
    }

    void add(const ChildRun& run) {
        add(run.seconds);
        peakKilobytes = std::max(peakKilobytes, run.peakKilobytes);
    }
};

// startup: the seconds a program takes before and after its detections
// (0 for the library's window, which runs in this process); the share net
// of it is printed beside the whole process's.
void printRate(const Measure& m, int items, double ideal, const char* unit, double startup) {
    if (m.best >= 1e30) {
        std::printf("  %-40s failed\n", m.name);
        return;
    }
    const double rate = items / m.best;
    std::printf("  %-40s %6.1f s  %6.2f %s/s  %.2f of the ideal", m.name, m.best, rate, unit, rate / ideal);
    if (startup > 0.0 && startup < m.best) {
        std::printf(" (%.2f net of the start-up)", items / (m.best - startup) / ideal);
    }
    if (m.peakKilobytes > 0) {
        std::printf("  peak %.0f MB", m.peakKilobytes / 1024.0);
    }
    std::printf("\n");
}

std::vector<std::string> spotbatchOver(const fs::path& tools, const std::string& model,
                                       const std::vector<std::string>& inputs, const char* jobs) {
    std::vector<std::string> args = {(tools / "spotbatch").string(), "-m", model, "-o", "/dev/null"};
    if (jobs) {
        args.insert(args.end(), {"--jobs", jobs});
    }
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
}

// Seconds spotbatch takes over one image too small to hold a pyramid level
// (starting, loading its libraries and the model, writing the records), the
// fastest of rounds: what every program run costs beside its detections.
double startupSeconds(const fs::path& tools, const std::string& model, const std::string& scratch, int rounds) {
    const std::string tiny = scratch + "/tiny.png";
    cv::imwrite(tiny, cv::Mat(36, 48, CV_8UC3, cv::Scalar(90, 120, 150)));
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double seconds = runChild(spotbatchOver(tools, model, {tiny}, "1"), scratch).seconds;
        if (seconds > 0.0) {
            best = std::min(best, seconds);
        }
    }
    return best < 1e30 ? best : 0.0;
}

// Each shape (K images in flight, T threads each) with K x T about cpus.
std::vector<std::pair<int, int>> shapesFor(int cpus) {
    std::vector<std::pair<int, int>> shapes;
    for (int images : {1, 2, 3, 4, 5, 6, cpus}) {
        const int threads = (cpus + images - 1) / images;
        if (images <= cpus && (shapes.empty() || shapes.back().first < images)) {
            shapes.emplace_back(images, threads);
        }
    }
    return shapes;
}

// spotbatch with --jobs K --threads T over the inputs for each shape, the
// shapes taking turns in every round; prints the fastest of each.
void printMatrix(const fs::path& tools, const std::string& model, const std::vector<std::string>& inputs,
                 const std::string& scratch, int cpus, int rounds, double ideal, const char* unit) {
    const std::vector<std::pair<int, int>> shapes = shapesFor(cpus);
    std::vector<double> best(shapes.size(), 1e30);
    std::vector<long> peak(shapes.size(), 0);
    for (int r = 0; r < rounds; ++r) {
        for (size_t s = 0; s < shapes.size(); ++s) {
            const std::string jobs = std::to_string(shapes[s].first);
            std::vector<std::string> args = spotbatchOver(tools, model, inputs, jobs.c_str());
            args.insert(args.begin() + 1, {"--threads", std::to_string(shapes[s].second)});
            const ChildRun run = runChild(args, scratch);
            if (run.seconds > 0) {
                best[s] = std::min(best[s], run.seconds);
                peak[s] = std::max(peak[s], run.peakKilobytes);
            }
        }
    }
    std::printf("  %-8s %-8s %10s %12s %10s\n", "images", "threads", "seconds", unit, "of ideal");
    for (size_t s = 0; s < shapes.size(); ++s) {
        if (best[s] >= 1e30) {
            std::printf("  %-8d %-8d failed\n", shapes[s].first, shapes[s].second);
            continue;
        }
        const double rate = static_cast<double>(inputs.size() > 1 ? inputs.size() : kFrames) / best[s];
        std::printf("  %-8d %-8d %10.2f %10.2f/s %10.2f   peak %5.0f MB\n", shapes[s].first, shapes[s].second, best[s],
                    rate, rate / ideal, peak[s] / 1024.0);
    }
}

// Mean seconds of one detection on one thread in each of `processes`
// processes started together, each detecting in every image `rounds` times.
double contendedOneThreadSeconds(const drovan::Detector& detector, const std::vector<cv::Mat>& images, int rounds,
                                 int processes) {
    std::fflush(stdout);
    std::vector<pid_t> children;
    std::vector<int> reads;
    for (int p = 0; p < processes; ++p) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            break;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            drovan::Options options;
            options.threads = 1;
            const Clock::time_point start = Clock::now();
            for (int r = 0; r < rounds; ++r) {
                for (const cv::Mat& image : images) {
                    detector.detect(image, options);
                }
            }
            const double each = secondsSince(start) / static_cast<double>(rounds * images.size());
            const ssize_t written = write(pipeEnds[1], &each, sizeof each);
            _exit(written == sizeof each ? 0 : 1);
        }
        close(pipeEnds[1]);
        if (child < 0) {
            close(pipeEnds[0]);
            break;
        }
        children.push_back(child);
        reads.push_back(pipeEnds[0]);
    }
    double total = 0.0;
    int counted = 0;
    for (size_t p = 0; p < children.size(); ++p) {
        double each = 0.0;
        if (read(reads[p], &each, sizeof each) == sizeof each) {
            total += each;
            ++counted;
        }
        close(reads[p]);
        waitpid(children[p], nullptr, 0);
    }
    return counted ? total / counted : -1.0;
}

// The shape the library's window takes for a 640 x 480 image.
void printChosenShape(const drovan::Detector& detector) {
    const drovan::DetectionsInFlight flight({&detector}, drovan::Options());
    const drovan::FlightShape shape = flight.shapeFor(kPhotoSize.height, kPhotoSize.width);
    std::printf("  the window's choice (also spotbatch's; spotclip holds its frames within a memory of its own): "
                "%d images in flight of %d threads each\n",
                shape.images, shape.threadsPerImage);
}

void printContention(const drovan::Detector& detector, const std::vector<cv::Mat>& images, int rounds, int cpus) {
    const double alone = contendedOneThreadSeconds(detector, images, rounds, 1);
    const double together = contendedOneThreadSeconds(detector, images, rounds, cpus);
    std::printf("  one thread, one process alone: %.3f s a detection; one in each of %d processes at once: %.3f s "
                "(%.2f of the rate alone: the most any shape can reach)\n",
                alone, cpus, together, alone / together);
}


}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const std::string data = argc > 2 ? argv[2] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    const std::string part = argc > 3 ? argv[3] : "";
    if (!part.empty() && part != "photos" && part != "clip") {
        std::fprintf(stderr, "throughput_bench: the part is photos or clip, not %s\n", part.c_str());
        return 2;
    }
    const fs::path tools = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools";
    const std::vector<cv::Mat> sources = sourcePhotos(data);
    if (sources.empty()) {
        std::fprintf(stderr, "throughput_bench: the shared photos are not in %s\n", data.c_str());
        return 1;
    }
    std::string scratchTemplate = (fs::temp_directory_path() / "drovan-throughput-XXXXXX").string();
    if (!mkdtemp(scratchTemplate.data())) {
        std::perror("throughput_bench: mkdtemp");
        return 1;
    }
    const std::string scratch = scratchTemplate;
    const std::vector<std::string> photos = writePhotos(sources, scratch);
    const std::string clip = clipOfFrames(data, scratch, kFrames);
    const int cpus = drovan::usableCpus();
    std::printf("CPUs the process may use: %d; load average before: %s\n", cpus, loadAverage().c_str());

    for (const char* name : {"inriaperson_final", "person_final"}) {
        if (part == "clip") {
            break;
        }
        const std::string model = data + "/models/" + name + ".mat";
        const drovan::Detector detector(model);
        const double single = oneThreadSeconds(detector, sources, rounds);
        const double ideal = cpus / single;
        std::printf("\n%s, %d photos of 640 x 480: one detection on one thread %.3f s, ideal %.1f images/s\n", name,
                    kPhotos, single, ideal);
        const double startup = startupSeconds(tools, model, scratch, rounds);
        std::printf("  start-up of a program (spotbatch over one 48 x 36 image): %.3f s\n", startup);
        Measure one{"spotbatch --jobs 1"}, chosen{"spotbatch, --jobs chosen"}, window{"the library's window"};
        for (int r = 0; r < rounds; ++r) {
            one.add(runChild(spotbatchOver(tools, model, photos, "1"), scratch));
            chosen.add(runChild(spotbatchOver(tools, model, photos, nullptr), scratch));
            window.add(windowSeconds(detector, photos));
        }
        for (const Measure* m : {&one, &chosen}) {
            printRate(*m, kPhotos, ideal, "images", startup);
        }
        printRate(window, kPhotos, ideal, "images", 0.0);
        printChosenShape(detector);
        printContention(detector, sources, rounds, cpus);
        printMatrix(tools, model, photos, scratch, cpus, rounds, ideal, "images");
    }

    if (!clip.empty() && part != "photos") {
        const std::string model = data + "/models/inriaperson_final.mat";
        const drovan::Detector detector(model);
        const double photoIdeal = cpus / oneThreadSeconds(detector, {sources[0]}, rounds);
        const std::vector<cv::Mat> frames = framesOf(clip, kFrames);
        const double clipIdeal = cpus / oneThreadSeconds(detector, sampledFrames(frames), rounds);
        const double decoding = decodingSeconds(clip, rounds);
        const double startup = startupSeconds(tools, model, scratch, rounds);
        std::printf("\ninriaperson_final, %d frames of 640 x 480 from the shared clip: ideal %.1f frames/s from its "
                    "own frames (%.1f from a photo); decoding the clip on one thread %.3f s (%.1f frames/s)\n",
                    kFrames, clipIdeal, photoIdeal, decoding, kFrames / decoding);
        Measure one{"spotbatch --jobs 1"}, chosen{"spotbatch, --jobs chosen"}, spotclip{"spotclip, display off"};
        for (int r = 0; r < rounds; ++r) {
            one.add(runChild(spotbatchOver(tools, model, {clip}, "1"), scratch));
            chosen.add(runChild(spotbatchOver(tools, model, {clip}, nullptr), scratch));
            spotclip.add(runChild({(tools / "spotclip").string(), "-m", model, "-v", clip, "-d", "0"}, scratch));
        }
        for (const Measure* m : {&one, &chosen, &spotclip}) {
            printRate(*m, kFrames, clipIdeal, "frames", startup);
        }
        printMatrix(tools, model, {clip}, scratch, cpus, rounds, clipIdeal, "frames");
    }
    std::printf("\nload average after: %s\n", loadAverage().c_str());
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
