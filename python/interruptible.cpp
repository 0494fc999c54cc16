#include "interruptible.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

namespace py = pybind11;

namespace drovan_python {

namespace {

// How often the waiting thread lets the interpreter handle signals: soon
// enough for a person at the keyboard, seldom enough to cost nothing.
constexpr std::chrono::milliseconds kSignalPoll{20};

bool onMainThread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

void runInterruptibly(drovan::Options options, const std::function<void(const drovan::Options&)>& detection) {
    if (!onMainThread()) {
        py::gil_scoped_release unlocked;
        detection(options);
        return;
    }
    drovan::StopSource stop;
    options.stop = stop.token();
    std::packaged_task<void()> task([&detection, &options] { detection(options); });
    std::future<void> done = task.get_future();
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        std::thread worker;
        try {
            worker = std::thread(std::move(task));
        } catch (const std::system_error&) {
            // No thread to spare: the detection runs here, as it can.
            task();
        }
        while (done.wait_for(kSignalPoll) != std::future_status::ready) {
            if (!interrupted) {
                py::gil_scoped_acquire locked;
                // The handler's exception stays pending on this thread.
                interrupted = PyErr_CheckSignals() != 0;
            }
            if (interrupted) {
                stop.requestStop();
            }
        }
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (interrupted) {
        throw py::error_already_set();
    }
    done.get();
}

}  // namespace drovan_python
