"""Finds objects of one trained class in images with a part-based grammar model.

    det = drovan.Detector('person_final.mat')
    boxes = det.detect(cv2.imread('street.jpg'))   # float32 (N, 6): x1 y1 x2 y2 score component
"""

# The package is a thin layer over its compiled part, drovan._drovan (built
# from python/module.cpp and the other sources of python/): each function and
# method of the compiled part gets a wrapper here with a real signature, which
# inspect.signature(), help() and editors read, and a stub in __init__.pyi,
# which type checkers read. The docstrings stay in the C++ sources; a wrapper
# takes its compiled function's docstring without pybind11's signature line.
#
# To publish a new function or method of the compiled part:
#   1. bind it in C++ with a py::arg for every argument (defaults included);
#   2. add a wrapper here with the same arguments and defaults, decorated with
#      @_documented_by(<the compiled function>), that passes every argument on
#      by keyword; add a function's name to __all__;
#   3. add its stub, with types, to __init__.pyi.
# tests/python/typing/test_stubs.py fails, naming what differs, while the compiled
# part, the wrappers and the stubs disagree on names, arguments or defaults.

from . import _drovan

__all__ = ["Detector", "Error", "clip", "detect_all", "draw", "draw_model", "evaluate", "to_rects"]

__version__ = _drovan.__version__

Error = _drovan.Error
Error.__module__ = __name__


def _documented_by(compiled):
    """Gives a wrapper the docstring of the compiled function it calls, less
    the signature line that pybind11 puts first."""
    def document(wrapper):
        lines = (compiled.__doc__ or "").split("\n")
        if lines and lines[0].startswith(compiled.__name__ + "("):
            lines = lines[1:]
        wrapper.__doc__ = "\n".join(lines).strip("\n")
        return wrapper
    return document


class Detector(_drovan.Detector):
    __doc__ = _drovan.Detector.__doc__

    @_documented_by(_drovan.Detector.__init__)
    def __init__(self, path):
        super().__init__(path=path)

    @_documented_by(_drovan.Detector.detect)
    def detect(self, image, threshold=None, overlap=0.5, threads=0):
        return super().detect(image=image, threshold=threshold, overlap=overlap, threads=threads)

    @_documented_by(_drovan.Detector.detect_many)
    def detect_many(self, images, threshold=None, overlap=0.5, threads=0, jobs=0):
        return super().detect_many(images=images, threshold=threshold, overlap=overlap, threads=threads, jobs=jobs)

    @_documented_by(_drovan.Detector.info)
    def info(self):
        return super().info()


@_documented_by(_drovan.detect_all)
def detect_all(detectors, image, threshold=None, overlap=0.5, threads=0):
    return _drovan.detect_all(detectors=detectors, image=image, threshold=threshold, overlap=overlap,
                              threads=threads)


@_documented_by(_drovan.draw)
def draw(image, detections):
    return _drovan.draw(image=image, detections=detections)


@_documented_by(_drovan.to_rects)
def to_rects(boxes):
    return _drovan.to_rects(boxes=boxes)


@_documented_by(_drovan.clip)
def clip(boxes, shape):
    return _drovan.clip(boxes=boxes, shape=shape)


@_documented_by(_drovan.draw_model)
def draw_model(detector, component=None):
    return _drovan.draw_model(detector=detector, component=component)


@_documented_by(_drovan.evaluate)
def evaluate(records, annotations, format=None, iou=0.5, method="voc07", classes=None):
    return _drovan.evaluate(records=records, annotations=annotations, format=format, iou=iou, method=method,
                            classes=classes)
