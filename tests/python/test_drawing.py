"""drovan.draw puts the pixels that the C++ interface's drawDetections puts
on the same image, into the numpy array itself, whatever its layout."""

import numpy as np
import pytest

import drovan

cv2 = pytest.importorskip("cv2", reason="images are written and read with OpenCV's Python module (python3-opencv)")


@pytest.fixture(scope="module")
def street(photo, detector):
    """The street photo and what the person model finds there, with boxes
    that put their labels in each of the places drawDetections chooses."""
    image = photo("000061")
    found = detector("inriaperson_final").detect(image, threshold=-1.0)
    height, width = image.shape[:2]
    placed = np.array([
        [1, 1, 40, 60, 0.5, 1],                           # at the top-left corner: label below, right-aligned
        [width - 30, 5.6, width + 25.2, 80.4, -1.25, 3],  # over the right border, fractional corners
        [-15, height - 40, 60, height + 10, 2.0, 0],      # over the left and bottom borders, no component
        [200, 150, 260, 240, -np.inf, 2],                 # no label
        [100, 100, 99, 99, 0.125, 1],                     # no pixel inside
    ], dtype=np.float32)
    assert len(found) >= 3
    return image, np.concatenate([found, placed])


def drawn_by_cpp(reference_program, image, detections, scratch):
    source = scratch / "image.png"
    assert cv2.imwrite(str(source), image)
    drawn = cv2.imread(str(reference_program.draw(source, detections, scratch)), cv2.IMREAD_UNCHANGED)
    return drawn.reshape(image.shape)


CHANNELS = {
    "bgr": lambda image: image.copy(),
    "gray": lambda image: cv2.cvtColor(image, cv2.COLOR_BGR2GRAY),
    "gray with a channel axis": lambda image: cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)[:, :, np.newaxis],
    "bgra": lambda image: cv2.cvtColor(image, cv2.COLOR_BGR2BGRA),
}


@pytest.mark.parametrize("kind", CHANNELS)
def test_draws_the_pixels_of_the_cpp_interface_in_place(street, reference_program, tmp_path, kind):
    photo, detections = street
    image = CHANNELS[kind](photo)
    expected = drawn_by_cpp(reference_program, image, detections, tmp_path)
    assert not np.array_equal(expected, image)
    returned = drovan.draw(image, detections)
    assert returned is image
    np.testing.assert_array_equal(image, expected)


# Views of a larger array whose drawing must land where the view lies, and
# nowhere else: in place where a cv::Mat can describe the rows, through a
# copy written back where it cannot.
LAYOUTS = {
    "crop of a larger image": lambda big: big[7:-5, 11:-13],
    "every other column": lambda big: big[:, ::2],
    "rows upside down": lambda big: big[::-1],
    "channels reversed": lambda big: big[:, :, ::-1],
    "column-major": lambda big: np.asfortranarray(big),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_draws_into_views_of_any_layout_and_leaves_the_rest_of_the_array_alone(street, layout):
    photo, detections = street
    big = np.ascontiguousarray(np.concatenate([photo, photo], axis=1))
    untouched = big.copy()
    view = LAYOUTS[layout](big)
    expected = drovan.draw(np.ascontiguousarray(view), detections)
    drovan.draw(view, detections)
    np.testing.assert_array_equal(view, expected)
    if np.shares_memory(view, big):
        outside = np.ones(big.shape, dtype=bool)
        LAYOUTS[layout](outside)[...] = False
        np.testing.assert_array_equal(big[outside], untouched[outside])


def test_five_columns_draw_labels_without_the_component(street):
    photo, detections = street
    without = detections.copy()
    without[:, 5] = 0
    np.testing.assert_array_equal(drovan.draw(photo.copy(), detections[:, :5]), drovan.draw(photo.copy(), without))


def test_draws_lists_and_float64_rows_and_nothing_for_no_rows(street):
    photo, detections = street
    expected = drovan.draw(photo.copy(), detections)
    np.testing.assert_array_equal(drovan.draw(photo.copy(), detections.astype(np.float64).tolist()), expected)
    np.testing.assert_array_equal(drovan.draw(photo.copy(), np.zeros((0, 6), np.float32)), photo)


BAD_CALLS = {
    "read-only image": (lambda p: p, None, "read-only"),
    "float image": (lambda p: p.astype(np.float32), None, "uint8"),
    "five channels": (lambda p: np.zeros((10, 10, 5), np.uint8), None, "shape"),
    "one dimension": (lambda p: np.zeros(10, np.uint8), None, "shape"),
    "empty image": (lambda p: np.zeros((0, 10, 3), np.uint8), None, "empty"),
    "not an array": (lambda p: p.tolist(), None, "numpy array"),
    "four columns": (lambda p: p.copy(), [[1, 1, 5, 5]], "shape"),
    "one box, flat": (lambda p: p.copy(), [1, 1, 5, 5, 0, 1], "shape"),
    "not a number": (lambda p: p.copy(), [[1, np.nan, 5, 5, 0, 1]], "row 0"),
    "infinite corner": (lambda p: p.copy(), [[1, 1, 5, 5, 0, 1], [1, 1, np.inf, 5, 0, 1]], "row 1"),
    "far corner": (lambda p: p.copy(), [[1, 1, 3e9, 5, 0, 1]], "row 0"),
    "fractional component": (lambda p: p.copy(), [[1, 1, 5, 5, 0, 1.5]], "component"),
    "text": (lambda p: p.copy(), "boxes", "detections"),
}


@pytest.mark.parametrize("case", BAD_CALLS)
def test_refuses_what_it_cannot_draw_and_leaves_the_image_alone(street, case):
    photo, detections = street
    make_image, rows, message = BAD_CALLS[case]
    image = make_image(photo)
    before = np.array(image, copy=True)
    with pytest.raises(ValueError, match=message):
        drovan.draw(image, detections if rows is None else rows)
    np.testing.assert_array_equal(np.asarray(image), before)
