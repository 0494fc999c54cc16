"""drovan.to_rects and drovan.clip give, row for row, what the C++
interface's toRect and clip give, on arrays of any numeric dtype and layout,
and leave the boxes they read as they are."""

import numpy as np
import pytest

import drovan

# x1 y1 x2 y2 score component: fractional, on pixel centres, out of the
# image, wholly outside, one pixel, sub-pixel, empty and inverted boxes.
BOXES = np.array([
    [1, 1, 10, 20, 0.5, 1],
    [5.3, 7.6, 20.2, 30.7, -0.25, 2],
    [1.5, 2.5, 10.5, 11.5, 1.0, 1],
    [-20.4, -5.6, 30, 40, 0.0, 3],
    [50.2, 60, 130.8, 95.1, 0.0, 1],
    [-40, 100, -10, 120, 0.0, 1],
    [3, 3, 3, 3, 0.0, 1],
    [4.7, 4.7, 4.9, 4.9, 0.0, 1],
    [4.6, 9.6, 4.4, 9.4, 0.0, 1],
    [5, 5, 4, 4, 0.0, 1],
    [10, 12, 2, 3, 0.0, 1],
    [-1e9, 1, 1e9, 1, 0.0, 1],
], dtype=np.float32)

SHAPES = [(80, 80), (7, 12, 3), (1, 1), (0, 0)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_rects_and_clipped_boxes_are_those_of_the_cpp_interface(reference_program, tmp_path, shape):
    rects, clipped = reference_program.boxes(BOXES, shape[1], shape[0], tmp_path)
    np.testing.assert_array_equal(drovan.to_rects(BOXES), np.array(rects, dtype=np.int32))
    np.testing.assert_array_equal(drovan.clip(BOXES, shape)[:, :4], clipped)
    np.testing.assert_array_equal(drovan.clip(BOXES, shape)[:, 4:], BOXES[:, 4:])


def centres_inside(box, height, width):
    """The pixels of a height x width image whose centres lie inside the box."""
    x = np.arange(width) + 0.5
    y = np.arange(height) + 0.5
    columns = (box[0] - 1 < x) & (x < box[2])
    rows = (box[1] - 1 < y) & (y < box[3])
    return rows[:, np.newaxis] & columns[np.newaxis, :]


def test_clipped_rects_slice_and_paint_exactly_the_pixels_whose_centres_lie_in_the_box():
    cv2 = pytest.importorskip("cv2", reason="rectangles are painted with OpenCV's Python module (python3-opencv)")
    height, width = 70, 90
    not_on_centres = [box for box in BOXES if not np.any(np.modf(box[:4].astype(np.float64) - 0.5)[0] == 0)]
    assert len(not_on_centres) == len(BOXES) - 1
    for box, (x, y, w, h) in zip(not_on_centres, drovan.to_rects(drovan.clip(np.array(not_on_centres),
                                                                               (height, width)))):
        assert 0 <= x <= width and 0 <= y <= height and x + w <= width and y + h <= height
        sliced = np.zeros((height, width), np.uint8)
        sliced[y:y + h, x:x + w] = 1
        painted = np.zeros((height, width), np.uint8)
        if w and h:
            cv2.rectangle(painted, (int(x), int(y), int(w), int(h)), 1, cv2.FILLED)
        np.testing.assert_array_equal(sliced, centres_inside(box, height, width), err_msg=str(box))
        np.testing.assert_array_equal(painted, sliced, err_msg=str(box))


# The same boxes in other forms: each is read as the float32 rows above.
FORMS = {
    "float64": lambda boxes: boxes.astype(np.float64),
    "list": lambda boxes: boxes.tolist(),
    "columns of a wider array": lambda boxes: np.concatenate([boxes, boxes], axis=1)[:, 6:],
    "transposed": lambda boxes: np.ascontiguousarray(boxes.T).T,
    "read-only": lambda boxes: np.frombuffer(boxes.tobytes(), np.float32).reshape(boxes.shape),
}


@pytest.mark.parametrize("form", FORMS)
def test_any_array_of_numbers_gives_the_same_results_and_is_left_as_it_is(form):
    boxes = FORMS[form](BOXES.copy())
    before = np.array(boxes, copy=True)
    rects = drovan.to_rects(boxes)
    clipped = drovan.clip(boxes, (30, 40))
    assert rects.dtype == np.int32 and rects.shape == (len(BOXES), 4)
    assert clipped.dtype == np.float32 and clipped.shape == BOXES.shape
    np.testing.assert_array_equal(rects, drovan.to_rects(BOXES))
    np.testing.assert_array_equal(clipped, drovan.clip(BOXES, (30, 40)))
    np.testing.assert_array_equal(np.asarray(boxes), before)


def test_four_corners_alone_or_more_columns_and_no_rows():
    wide = np.concatenate([BOXES, np.arange(len(BOXES), dtype=np.float32)[:, np.newaxis]], axis=1)
    np.testing.assert_array_equal(drovan.to_rects(BOXES[:, :4]), drovan.to_rects(BOXES))
    np.testing.assert_array_equal(drovan.clip(BOXES[:, :4], (30, 40)), drovan.clip(BOXES, (30, 40))[:, :4])
    np.testing.assert_array_equal(drovan.clip(wide, (30, 40))[:, 6], wide[:, 6])
    assert drovan.to_rects(np.zeros((0, 6), np.float32)).shape == (0, 4)
    assert drovan.clip(np.zeros((0, 6), np.float32), (30, 40)).shape == (0, 6)


def test_the_shape_is_an_images_shape_in_any_sequence_of_whole_numbers():
    expected = drovan.clip(BOXES, (30, 40))
    image = np.zeros((30, 40, 3), np.uint8)
    for shape in [image.shape, image.shape[:2], [30, 40], np.array([30, 40]), (np.int64(30), np.uint16(40))]:
        np.testing.assert_array_equal(drovan.clip(BOXES, shape), expected, err_msg=repr(shape))


BAD_BOXES = {
    "None": None,
    "text": "boxes",
    "one box, flat": [1, 1, 5, 5, 0, 1],
    "three columns": [[1, 1, 5]],
    "three dimensions": np.zeros((2, 6, 1)),
}
BAD_SHAPES = {
    "one side": (30,),
    "four sides": (30, 40, 3, 1),
    "fractional": (30.0, 40),
    "negative": (-30, 40),
    "too large": (30, 2 ** 31),
    "text": "30x40",
    "an image": np.zeros((30, 40), np.uint8),
    "None": None,
}


@pytest.mark.parametrize("boxes", BAD_BOXES)
def test_refuses_boxes_of_another_form(boxes):
    for call in (lambda: drovan.to_rects(BAD_BOXES[boxes]), lambda: drovan.clip(BAD_BOXES[boxes], (30, 40))):
        with pytest.raises(ValueError, match="boxes must"):
            call()


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_refuses_a_shape_that_is_not_an_images(shape):
    with pytest.raises(ValueError, match="shape must"):
        drovan.clip(BOXES, BAD_SHAPES[shape])


@pytest.mark.parametrize("corner, clipped_height", [(np.nan, None), (np.inf, 28), (-np.inf, 0), (3e9, 28)])
def test_rects_of_corners_that_are_not_finite_or_too_far_out_are_refused_naming_the_row(corner, clipped_height):
    boxes = BOXES.copy()
    boxes[2, 3] = corner  # y2
    with pytest.raises(ValueError, match="boxes row 2: "):
        drovan.to_rects(boxes)
    if clipped_height is not None:  # clipped, the box fits in the image
        assert drovan.to_rects(drovan.clip(boxes, (30, 40)))[2].tolist() == [0, 2, 10, clipped_height]
