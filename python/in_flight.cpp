#include "in_flight.h"

#include "detection_arguments.h"
#include "image_view.h"
#include "initialised.h"

#include <drovan/in_flight.hpp>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace drovan_python {

namespace {

// How often a waiting iterator lets the interpreter handle signals, as
// runInterruptibly does.
constexpr std::chrono::milliseconds kSignalPoll{20};

// The detections of an iterable's images in input order. The images are
// taken from the iterable as the window has room (so a generator's reading
// and decoding overlaps the detections), each held until its result is
// handed back.
class DetectionIterator {
public:
    DetectionIterator(py::object detector, py::object images, const drovan::Options& options,
                      const drovan::FlightSettings& settings)
        : detectorObject_(std::move(detector)),
          detectors_{&initialised(detectorObject_.cast<const drovan::Detector&>())},
          images_(py::iter(images)), options_(options) {
        options_.stop = stop_.token();
        flight_ = std::make_unique<drovan::DetectionsInFlight>(detectors_, options_, settings);
        // An iterable that knows its length promises that many images, so
        // that the first, submitted before the next ones, takes only its
        // share of the threads; a wrong hint changes no result.
        const Py_ssize_t length = PyObject_LengthHint(images.ptr(), 0);
        if (length < 0) {
            PyErr_Clear();
        } else {
            flight_->expect(static_cast<long>(length));
        }
    }

    DetectionIterator(const DetectionIterator&) = delete;
    DetectionIterator& operator=(const DetectionIterator&) = delete;

    // The images still in flight are stopped; the window's threads end
    // before the images they read are let go.
    ~DetectionIterator() {
        stop_.requestStop();
        py::gil_scoped_release unlocked;
        flight_.reset();
    }

    py::array_t<float> next() {
        fill();
        if (waiting_.empty()) {
            throw py::stop_iteration();
        }
        Waiting oldest = std::move(waiting_.front());
        waiting_.pop_front();
        if (oldest.refused) {
            std::rethrow_exception(oldest.refused);
        }
        drovan::FlightResult result = takeOldest();
        if (result.error) {
            throw *result.error;
        }
        return detectionRows(result.detections.at(0));
    }

private:
    // An image taken from the iterable: submitted, or refused before it
    // could be (not an image, or the iterable's own exception).
    struct Waiting {
        std::optional<ImageView> view;
        std::exception_ptr refused;
    };

    void fill() {
        while (!exhausted_ && !flight_->full() && static_cast<int>(waiting_.size()) < flight_->capacity()) {
            Waiting entry;
            try {
                PyObject* item = PyIter_Next(images_.ptr());
                if (item == nullptr) {
                    exhausted_ = true;
                    if (!PyErr_Occurred()) {
                        return;
                    }
                    throw py::error_already_set();
                }
                entry.view = viewImage(py::reinterpret_steal<py::object>(item), copyCheck(detectors_, options_));
                const cv::Mat mat = entry.view->mat;
                flight_->submit([mat] { return mat; });
            } catch (...) {
                entry.view.reset();
                entry.refused = std::current_exception();
            }
            waiting_.push_back(std::move(entry));
        }
    }

    // The oldest submitted result, waited for without the interpreter's
    // lock; a signal handler that raises (SIGINT's KeyboardInterrupt) stops
    // the images in flight, and its exception is raised once the oldest
    // is back.
    drovan::FlightResult takeOldest() {
        bool interrupted = false;
        {
            py::gil_scoped_release unlocked;
            while (!flight_->waitForNext(kSignalPoll)) {
                if (!interrupted) {
                    py::gil_scoped_acquire locked;
                    interrupted = PyErr_CheckSignals() != 0;
                }
                if (interrupted) {
                    stop_.requestStop();
                }
            }
        }
        drovan::FlightResult result = flight_->next();
        if (interrupted) {
            throw py::error_already_set();
        }
        return result;
    }

    py::object detectorObject_;
    std::vector<const drovan::Detector*> detectors_;
    py::iterator images_;
    drovan::Options options_;
    drovan::StopSource stop_;
    std::unique_ptr<drovan::DetectionsInFlight> flight_;
    std::deque<Waiting> waiting_;
    bool exhausted_ = false;
};

std::unique_ptr<DetectionIterator> detectMany(const py::object& self, const py::object& images,
                                              std::optional<double> threshold, double overlap, int threads,
                                              int jobs) {
    const drovan::Options options = detectionOptions(threshold, overlap, threads);
    if (jobs < 0) {
        throw py::value_error("jobs must be 0 (chosen from the CPUs and the memory) or a positive count, got " +
                              std::to_string(jobs));
    }
    drovan::FlightSettings settings;
    settings.images = jobs;
    settings.threads = threads;
    return std::make_unique<DetectionIterator>(self, images, options, settings);
}

}  // namespace

void bindInFlight(py::module_& m) {
    py::class_<DetectionIterator>(m, "_DetectionIterator",
                                  "The results of Detector.detect_many, one array per image, in input order.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &DetectionIterator::next);

    py::type::of<drovan::Detector>().cast<py::class_<drovan::Detector>>().def(
        "detect_many", &detectMany, py::arg("images"), py::arg("threshold") = py::none(),
        py::arg("overlap") = drovan::kDefaultOverlap, py::arg("threads") = 0, py::arg("jobs") = 0,
        "Finds the model's objects in every image of an iterable (numpy arrays as detect() takes them): an "
        "iterator of what detect() returns for each, in input order. Several images are detected at once, "
        "each with its share of the threads, while the next ones are taken from the iterable.\n"
        "threshold, overlap: as for detect().\n"
        "threads: threads all the detections together may use; 0: every CPU the process may use.\n"
        "jobs: images detected at the same time, at most; 0: chosen from the CPUs, the memory limit and each image's "
        "size, as drovan::flightShapeFor chooses (on 15 CPUs, four 640 x 480 images of 4 threads each).\n"
        "The interpreter's lock is released while the iterator waits for a result; Ctrl-C stops the images in "
        "flight and raises KeyboardInterrupt. An image that cannot be read raises ValueError, and one whose "
        "detection fails drovan.Error, when its turn comes; the iteration can go on after either.");
}

}  // namespace drovan_python
