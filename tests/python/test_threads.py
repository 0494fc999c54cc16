"""Python threads: detections run side by side with the interpreter's lock
released, and give what one thread alone gets."""

import sys
import threading
import time

import numpy as np
import pytest

import drovan

# What each of four threads runs at the same time: (model, photo, crop rows,
# crop columns) per thread, or a list of models for detect_all.
WORKLOADS = {
    "one detector on one image": [("person_final", "000061", slice(0, 120), slice(0, 160))] * 4,
    "four detectors on four images": [
        ("person_final", "000061", slice(40, 160), slice(200, 360)),
        ("car_final", "000034", slice(240, 480), slice(0, 300)),
        ("bicycle_final", "000084", slice(100, 300), slice(200, 450)),
        ("inriaperson_final", "000061", slice(100, 360), slice(150, 330)),
    ],
    "detect_all beside detect": [
        (["person_final", "car_final"], "000034", slice(240, 480), slice(0, 300)),
        ("person_final", "000034", slice(240, 480), slice(0, 300)),
        (["car_final", "person_final"], "000034", slice(240, 480), slice(0, 300)),
        ("car_final", "000034", slice(240, 480), slice(0, 300)),
    ],
}


def runner(detector, photo, job):
    models, image, rows, columns = job
    crop = photo(image)[rows, columns]
    if isinstance(models, list):
        detectors = [detector(name) for name in models]
        return lambda: drovan.detect_all(detectors, crop)
    one = detector(models)
    return lambda: [one.detect(crop)]


def run_together(calls):
    """Runs every call in a thread of its own, all released at once."""
    start = threading.Barrier(len(calls))
    results = [None] * len(calls)
    errors = []

    def work(k):
        start.wait()
        try:
            results[k] = calls[k]()
        except Exception as error:  # reported by the test thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    return results


@pytest.mark.parametrize("workload", WORKLOADS)
def test_four_threads_at_once_give_what_one_thread_gives(detector, photo, workload):
    calls = [runner(detector, photo, job) for job in WORKLOADS[workload]]
    alone = [call() for call in calls]
    assert all(len(found) for result in alone for found in result), "every job must find something"
    together = run_together(calls)
    for one, expected in zip(together, alone):
        assert len(one) == len(expected)
        for found, reference in zip(one, expected):
            np.testing.assert_array_equal(found, reference)


def progress_of_another_thread_during(call):
    """How often a second thread counts while call runs in this one.

    The switch interval is set so long that the interpreter never takes its
    lock away from this thread: the counter can only move while call itself
    releases the lock. The counter sleeps between counts, which releases the
    lock again, so this thread gets it back as soon as call returns."""
    counted = [0]
    counting = threading.Event()
    finished = threading.Event()

    def count():
        while not finished.is_set():
            counted[0] += 1
            counting.set()
            time.sleep(1e-4)

    counter = threading.Thread(target=count)
    interval = sys.getswitchinterval()
    # Set before the counter starts, so that it never waits for the lock
    # under the short interval.
    sys.setswitchinterval(1000.0)
    try:
        counter.start()
        counting.wait()
        before = counted[0]
        call()
        during = counted[0] - before
    finally:
        finished.set()
        counter.join()
        sys.setswitchinterval(interval)
    return during


@pytest.mark.parametrize("operation", ["detect", "detect_all", "load a model"])
def test_the_interpreters_lock_is_released_while_the_library_works(detector, photo, model_path, operation):
    person = detector("person_final")
    crop = photo("000061")[:64, :64]
    call = {
        "detect": lambda: person.detect(crop),
        "detect_all": lambda: drovan.detect_all([person, person], crop),
        "load a model": lambda: drovan.Detector(model_path("car_final")),
    }[operation]
    assert progress_of_another_thread_during(call) > 0


def test_the_lock_is_held_around_pure_python_work():
    # The measure itself: a call that never releases the lock lets the
    # counter make no progress, so a positive count above means a release.
    assert progress_of_another_thread_during(lambda: sum(range(3_000_000))) == 0
