"""Which numpy arrays the module reads as images, and how: every layout of
the same pixels gives the same detections, and anything that is not an
(H, W, 3) image of a readable dtype raises ValueError saying what is wrong."""

import numpy as np
import pytest

import drovan


def gray(h, w):
    return np.full((h, w), 128, np.uint8)


def colour(h, w, dtype=np.uint8):
    return np.full((h, w, 3), 128, dtype)


# Each bad image with the part of the message that names its fault.
BAD_IMAGES = {
    "None, as cv2.imread gives for an unreadable file": (None, r"numpy array .* got NoneType"),
    "a path": ("street.jpg", r"got str"),
    "nested lists": ([[[0, 0, 0]]], r"got list"),
    "a buffer that is not an array": (bytearray(27), r"got bytearray"),
    "one channel": (gray(20, 20), r"shape \(20, 20\)"),
    "one channel with an axis": (gray(20, 20)[:, :, None], r"shape \(20, 20, 1\)"),
    "four channels": (np.zeros((20, 20, 4), np.uint8), r"shape \(20, 20, 4\)"),
    "channels first": (np.zeros((3, 20, 20), np.uint8), r"shape \(3, 20, 20\)"),
    "a batch": (np.zeros((2, 20, 20, 3), np.uint8), r"shape \(2, 20, 20, 3\)"),
    "a row of values": (np.zeros(60, np.uint8), r"shape \(60,\)"),
    "a scalar": (np.uint8(7), r"got numpy.uint8"),
    "a zero-dimensional array": (np.array(7, np.uint8), r"shape \(\)"),
    "no rows": (colour(0, 20), r"empty: shape \(0, 20, 3\)"),
    "no columns": (colour(20, 0), r"empty: shape \(20, 0, 3\)"),
    # A view of one pixel, so nothing of its size is allocated.
    "more columns than the detector counts": (np.broadcast_to(colour(1, 1), (1, 2**31, 3)),
                                              r"shape \(1, 2147483648, 3\) has more rows or columns"),
    "16-bit": (colour(20, 20, np.uint16), r"dtype .* got uint16"),
    "signed 8-bit": (colour(20, 20, np.int8), r"got int8"),
    "32-bit integers": (colour(20, 20, np.int32), r"got int32"),
    "booleans": (np.ones((20, 20, 3), bool), r"got bool"),
    "half floats": (colour(20, 20, np.float16), r"got float16"),
    "big-endian floats": (colour(20, 20, ">f4"), r"got >f4"),
    "complex": (colour(20, 20, np.complex64), r"got complex64"),
    "objects": (colour(20, 20, object), r"got object"),
}


@pytest.mark.parametrize("case", BAD_IMAGES)
@pytest.mark.parametrize("call", ["detect", "detect_all"])
def test_bad_image_raises_value_error_naming_the_fault(detector, case, call):
    image, message = BAD_IMAGES[case]
    person = detector("person_final")
    with pytest.raises(ValueError, match=message):
        if call == "detect":
            person.detect(image)
        else:
            drovan.detect_all([person], image)


@pytest.mark.parametrize("threads", [-1, -8])
def test_negative_thread_count_raises_value_error(detector, threads):
    with pytest.raises(ValueError, match=f"threads .* got {threads}"):
        detector("person_final").detect(colour(40, 40), threads=threads)


def unaligned(image, dtype):
    """The image's values as dtype, stored one byte past an aligned address."""
    values = image.astype(dtype)
    storage = np.empty(values.nbytes + 1, np.uint8)[1:]
    storage[:] = values.reshape(-1).view(np.uint8)
    return storage.view(dtype).reshape(values.shape)


# Other arrays holding the pixels of a C-ordered BGR crop of a photo: views
# that read them in place, views the module must copy, and the same values in
# the float dtypes.
LAYOUTS = {
    "rows of a larger photo": lambda photo, crop: photo[40:160, 200:360],
    "read-only": lambda photo, crop: readonly(crop.copy()),
    "Fortran order": lambda photo, crop: np.asfortranarray(crop),
    "columns first in memory": lambda photo, crop: np.ascontiguousarray(crop.transpose(1, 0, 2)).transpose(1, 0, 2),
    "channels reversed twice": lambda photo, crop: np.ascontiguousarray(crop[:, :, ::-1])[:, :, ::-1],
    "rows upside down twice": lambda photo, crop: np.ascontiguousarray(crop[::-1])[::-1],
    "colour planes of a BGRA image": lambda photo, crop: np.dstack([crop, np.full(crop.shape[:2], 255, np.uint8)])[:, :, :3],
    "every second column of a wider image": lambda photo, crop: np.repeat(crop, 2, axis=1)[:, ::2],
    "float32": lambda photo, crop: crop.astype(np.float32),
    "float64": lambda photo, crop: crop.astype(np.float64),
    "float32 rows of a larger image": lambda photo, crop: photo.astype(np.float32)[40:160, 200:360],
    "unaligned float32": lambda photo, crop: unaligned(crop, np.float32),
    "unaligned float64": lambda photo, crop: unaligned(crop, np.float64),
}


def readonly(array):
    array.flags.writeable = False
    return array


@pytest.fixture(scope="module")
def crop_and_detections(detector, photo):
    crop = np.ascontiguousarray(photo("000061")[40:160, 200:360])
    found = detector("person_final").detect(crop)
    assert len(found) > 0, "the crop must hold detections for the comparison to mean anything"
    return crop, found


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_of_the_same_pixels_gives_the_same_detections(detector, photo, crop_and_detections, layout):
    crop, expected = crop_and_detections
    image = LAYOUTS[layout](photo("000061"), crop)
    np.testing.assert_array_equal(image, crop)
    np.testing.assert_array_equal(detector("person_final").detect(image), expected)
