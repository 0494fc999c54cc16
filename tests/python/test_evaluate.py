"""drovan.evaluate: the records as dicts or as files, the summary dict with
the APs worked out by hand, and the errors it raises."""

import json

import pytest

import drovan

# Two images with 10 x 10 boxes; the second person box of a.jpg is difficult.
CSV = """image,class,x1,y1,x2,y2,difficult
a.jpg,person,11,21,20,30,0
a.jpg,person,101,21,110,30,1
a.jpg,car,201,201,210,210,0
b.jpg,person,31,41,40,50,0
"""


def record(image, cls, found):
    return {"input": "photos/" + image, "frame": None, "width": 640, "height": 480, "class": cls,
            "model": cls + ".mat", "threshold": -0.5,
            "detections": [{"box": box, "score": score, "component": 1} for box, score in found], "ms": 1.0}


# Person, ranked: hit, on the difficult box (left out), miss, hit, duplicate:
# T F T on 2 positives, AP 28/33 (voc07: 1 at recall 0..0.5, 2/3 above),
# 5/6 (voc12), 253/303 (coco: 51 points of 1, 50 of 2/3, of 101). Car: AP 1.
RECORDS = [
    record("a.jpg", "inriaperson", [([11, 21, 20, 30], 2.0), ([101, 21, 110, 30], 1.5), ([300, 300, 309, 309], 1.2)]),
    record("a.jpg", "car", [([201, 201, 210, 210], 0.7)]),
    record("b.jpg", "inriaperson", [([31, 41, 40, 50], 1.0), ([31, 41, 40, 50], 0.9)]),
]


@pytest.fixture
def annotations(tmp_path):
    path = tmp_path / "boxes.csv"
    path.write_text(CSV)
    return path


@pytest.mark.parametrize("method, person_ap", [("voc07", 28 / 33), ("voc12", 5 / 6), ("coco", 253 / 303)])
def test_summary_of_record_dicts_and_of_files_agree(tmp_path, annotations, method, person_ap):
    records_file = tmp_path / "records.jsonl"
    records_file.write_text("".join(json.dumps(r) + "\n" for r in RECORDS))
    from_dicts = drovan.evaluate(RECORDS, annotations, method=method, classes={"inriaperson": "person"})
    assert drovan.evaluate(str(records_file), str(annotations), format="csv", method=method,
                           classes={"inriaperson": "person"}) == from_dicts
    assert drovan.evaluate([records_file], annotations, method=method,
                           classes={"inriaperson": "person"}) == from_dicts
    assert from_dicts["method"] == method and from_dicts["iou"] == 0.5
    person, car = from_dicts["classes"]
    assert (person["class"], person["positives"], person["detections"]) == ("person", 2, 5)
    assert person["ap"] == pytest.approx(person_ap, abs=1e-6)
    assert (person["precision"], person["recall"]) == pytest.approx((0.5, 1.0))
    assert car["class"] == "car" and car["ap"] == pytest.approx(1.0)
    assert from_dicts["mean_ap"] == pytest.approx((person_ap + 1) / 2, abs=1e-6)
    assert ("ap50" in person) == (method == "coco")
    assert from_dicts["unannotated"] == [] and from_dicts["error_records"] == 0


def test_errors_unannotated_inputs_and_unknown_classes_are_reported(annotations):
    records = RECORDS + [{"input": "photos/broken.jpg", "error": "cannot decode"},
                         record("c.jpg", "car", [([1, 1, 5, 5], 1.0)])]
    summary = drovan.evaluate(records, annotations)
    assert summary["error_records"] == 1
    assert summary["unannotated"] == ["photos/c.jpg"]
    person = summary["classes"][0]
    assert person["class"] == "inriaperson" and person["ap"] is None
    assert any("'inriaperson'" in w for w in summary["warnings"])


def test_bad_arguments_and_files_raise(tmp_path, annotations):
    with pytest.raises(ValueError, match="method"):
        drovan.evaluate(RECORDS, annotations, method="voc10")
    with pytest.raises(ValueError, match="iou"):
        drovan.evaluate(RECORDS, annotations, iou=0.0)
    with pytest.raises(ValueError, match="format"):
        drovan.evaluate(RECORDS, annotations, format="xml")
    with pytest.raises(TypeError, match="records"):
        drovan.evaluate(42, annotations)
    with pytest.raises(TypeError, match=r"records\[1\]"):
        drovan.evaluate([RECORDS[0], 42], annotations)
    with pytest.raises(drovan.Error, match=r"records\[0\]: no text \"class\""):
        drovan.evaluate([{"input": "a.jpg", "detections": []}], annotations)
    broken = tmp_path / "broken.csv"
    broken.write_text("image,class,x1,y1,x2,y2\na.jpg,person,9,1,5,5\n")
    with pytest.raises(drovan.Error, match=r"broken\.csv: line 2: .*second corner"):
        drovan.evaluate(RECORDS, broken)
    with pytest.raises(drovan.Error, match="cannot be opened"):
        drovan.evaluate(tmp_path / "missing.jsonl", annotations)
