# Types of the package drovan, for type checkers and editors. Each function
# and method here has a wrapper of the same arguments and defaults in
# __init__.py; tests/python/typing/test_stubs.py compares them.
import os
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, TypeVar, Union

import numpy as np
import numpy.typing as npt

# A BGR image as cv2.imread gives it: shape (H, W, 3), uint8, or float32 or
# float64 with values from 0 to 255.
_Image = npt.NDArray[Union[np.uint8, np.float32, np.float64]]
# Detections, one row per object: x1 y1 x2 y2 score component.
_Boxes = npt.NDArray[np.float32]
# An image that detections are drawn into: uint8, (H, W) or (H, W, C).
_Canvas = TypeVar("_Canvas", bound=npt.NDArray[np.uint8])

__version__: str

class Error(Exception): ...

class Detector:
    def __init__(self, path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]) -> None: ...
    @property
    def class_name(self) -> str: ...
    @property
    def threshold(self) -> float: ...
    @property
    def path(self) -> str: ...
    def detect(self, image: _Image, threshold: Optional[float] = None, overlap: float = 0.5,
               threads: int = 0) -> _Boxes: ...
    def detect_many(self, images: Iterable[_Image], threshold: Optional[float] = None, overlap: float = 0.5,
                    threads: int = 0, jobs: int = 0) -> Iterator[_Boxes]: ...
    def info(self) -> Dict[str, Any]: ...

def detect_all(detectors: Iterable[Detector], image: _Image, threshold: Optional[float] = None,
               overlap: float = 0.5, threads: int = 0) -> List[_Boxes]: ...

def draw(image: _Canvas, detections: npt.ArrayLike) -> _Canvas: ...
def to_rects(boxes: npt.ArrayLike) -> npt.NDArray[np.int32]: ...
def clip(boxes: npt.ArrayLike, shape: Sequence[int]) -> _Boxes: ...
def draw_model(detector: Detector, component: Optional[int] = None) -> npt.NDArray[np.uint8]: ...

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def evaluate(records: Union[_Path, Sequence[Union[_Path, Mapping[str, Any]]]], annotations: _Path,
             format: Optional[str] = None, iou: float = 0.5, method: str = "voc07",
             classes: Optional[Mapping[str, str]] = None) -> Dict[str, Any]: ...
