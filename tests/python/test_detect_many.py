"""Detector.detect_many: the images of an iterable detected several at once,
the results in input order and each what detect() gives, with the
interpreter's lock released while it waits."""

import os

import numpy as np
import pytest

from test_threads import progress_of_another_thread_during


def images_of_many_sizes(photo):
    """The slowest first, so that later images finish before it."""
    street = np.ascontiguousarray(photo("000061")[::2, ::2])
    return [street, street[:60, :80], photo("000034")[100:260, :320], street[:40, :40], photo("000084")[:180, :240]]


@pytest.fixture(scope="module")
def each_image_alone(detector, photo):
    """The images and what detect() gives on each, worked out once for every
    count of jobs and threads that is compared with it."""
    images = images_of_many_sizes(photo)
    alone = [detector("inriaperson_final").detect(image, threshold=-1.2) for image in images]
    assert len(alone[0]) > 0, "the first image must find something"
    return images, alone


@pytest.mark.parametrize("jobs, threads", [(1, 1), (3, 2), (8, 0), (0, 0)])
def test_results_come_in_input_order_as_detect_gives_them(detector, each_image_alone, jobs, threads):
    person = detector("inriaperson_final")
    images, alone = each_image_alone
    many = list(person.detect_many(iter(images), threshold=-1.2, threads=threads, jobs=jobs))
    assert len(many) == len(images)
    for found, expected in zip(many, alone):
        np.testing.assert_array_equal(found, expected)


def test_a_failing_input_raises_at_its_turn_and_the_rest_goes_on(detector, photo):
    person = detector("inriaperson_final")
    good = photo("000061")[:120, :160]
    expected = person.detect(good)

    def inputs():
        yield good
        yield "not an image"
        yield good
        raise RuntimeError("the source broke")

    results = person.detect_many(inputs(), jobs=4)
    np.testing.assert_array_equal(next(results), expected)
    with pytest.raises(ValueError, match="numpy array"):
        next(results)
    np.testing.assert_array_equal(next(results), expected)
    with pytest.raises(RuntimeError, match="the source broke"):
        next(results)
    with pytest.raises(StopIteration):
        next(results)


@pytest.mark.parametrize("arguments, message", [
    ({"jobs": -1}, "jobs must be 0"),
    ({"threads": -2}, "threads must be 0"),
    ({"overlap": 2.0}, "overlap takes a number from 0 to 1"),
])
def test_arguments_no_detection_can_use_are_refused(detector, photo, arguments, message):
    with pytest.raises(ValueError, match=message):
        detector("inriaperson_final").detect_many([photo("000061")], **arguments)


def test_the_interpreters_lock_is_released_while_it_waits(detector, photo):
    person = detector("person_final")
    crops = [photo("000061")[:96, :96]] * 3
    assert progress_of_another_thread_during(lambda: list(person.detect_many(crops, jobs=2))) > 0


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def test_an_iterator_dropped_midway_ends_its_threads(detector, photo):
    person = detector("person_final")
    person.detect(photo("000061")[:64, :64])  # the library's own pool stays
    before = threads_of_this_process()
    results = person.detect_many([photo("000061")] * 6, jobs=3)
    next(results)
    del results
    assert threads_of_this_process() == before
