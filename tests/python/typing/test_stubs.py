"""The package's three faces agree: the stubs that type checkers read
(__init__.pyi), the wrappers whose signatures inspect and help() show
(__init__.py) and the compiled part they call (drovan._drovan). Each
difference is named, so that a function added to one of them and not to the
others says where it is missing."""

import ast
import inspect
import re
import types

import pytest

import drovan
from drovan import _drovan

STUB = drovan.__file__[:-len("__init__.py")] + "__init__.pyi"

# Parameters are compared as (name, kind, default): the kind as inspect names
# it, the default as its repr, or None when there is none.
KINDS_IN_ORDER = ("POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD")


# --- The stubs, read from their source ---------------------------------------

def _default_text(node):
    try:
        return repr(ast.literal_eval(node))
    except ValueError:
        return ast.unparse(node)


def _stub_parameters(arguments):
    parameters = []
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    for index, (argument, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if index < len(arguments.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        parameters.append((argument.arg, kind, None if default is None else _default_text(default)))
    if arguments.vararg:
        parameters.append((arguments.vararg.arg, "VAR_POSITIONAL", None))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        parameters.append((argument.arg, "KEYWORD_ONLY", None if default is None else _default_text(default)))
    if arguments.kwarg:
        parameters.append((arguments.kwarg.arg, "VAR_KEYWORD", None))
    return parameters


def _stub_member(node):
    decorators = {ast.unparse(d) for d in node.decorator_list}
    if "property" in decorators:
        return ("property",)
    return ("function", _stub_parameters(node.args))


def read_stubs(text):
    """The public names of a stub file: {name: description}, where a class's
    description holds its members."""
    names = {}
    for node in ast.parse(text).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names[node.name] = _stub_member(node)
        elif isinstance(node, ast.ClassDef):
            members = {item.name: _stub_member(item) for item in node.body
                       if isinstance(item, ast.FunctionDef) and _is_public(item.name)}
            members.update({item.target.id: ("value",) for item in node.body
                            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                            and _is_public(item.target.id)})
            names[node.name] = ("class", members)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = ("value",)
        elif isinstance(node, ast.Assign):
            names.update({target.id: ("value",) for target in node.targets if isinstance(target, ast.Name)})
    return {name: description for name, description in names.items() if _is_public(name)}


def _is_public(name):
    return not name.startswith("_") or name in ("__init__", "__version__", "__call__")


# --- The package as it runs ---------------------------------------------------

def _signature_parameters(function):
    return [(p.name, p.kind.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(function).parameters.values()]


def _own_classes(cls):
    """The classes of cls's hierarchy that belong to the package."""
    return [c for c in cls.__mro__ if c.__module__ not in ("builtins", "pybind11_builtins")]


def _runtime_member(value):
    if isinstance(value, property):
        return ("property",)
    if not callable(value) and not isinstance(value, (staticmethod, classmethod)):
        return ("value",)
    try:
        return ("function", _signature_parameters(value))
    except ValueError:  # a compiled function, whose signature inspect cannot read
        return ("no signature",)


def read_runtime(module):
    names = {"__version__": ("value",)} if hasattr(module, "__version__") else {}
    for name in module.__all__:
        value = getattr(module, name)
        if inspect.isclass(value):
            members = {}
            for cls in reversed(_own_classes(value)):
                members.update({member: _runtime_member(item) for member, item in vars(cls).items()
                                if _is_public(member)})
            names[name] = ("class", members)
        elif callable(value):
            names[name] = _runtime_member(value)
        else:
            names[name] = ("value",)
    return names


def _describe(description):
    if description[0] == "function":
        return "(" + ", ".join(_parameter_text(p) for p in description[1]) + ")"
    return description[0]


def _parameter_text(parameter):
    name, kind, default = parameter
    text = {"VAR_POSITIONAL": "*", "VAR_KEYWORD": "**"}.get(kind, "") + name
    text += "" if default is None else "=" + default
    return text + {"POSITIONAL_ONLY": " (positional only)", "KEYWORD_ONLY": " (keyword only)"}.get(kind, "")


def differences(stubs, runtime, prefix=""):
    """What the stubs say that the package does not do, and the reverse."""
    found = []
    for name in sorted(set(stubs) | set(runtime)):
        where = prefix + name
        if name not in runtime:
            found.append(f"{where}: in the stubs, not in the package")
        elif name not in stubs:
            found.append(f"{where}: in the package, not in the stubs")
        elif stubs[name][0] == "class" and runtime[name][0] == "class":
            found += differences(stubs[name][1], runtime[name][1], where + ".")
        elif stubs[name] != runtime[name]:
            found.append(f"{where}: the stubs say {_describe(stubs[name])}, "
                         f"the package has {_describe(runtime[name])}")
    return found


# --- The compiled part ----------------------------------------------------------

def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for character in text:
        depth += character in "([{"
        depth -= character in ")]}"
        if character == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += character
    return parts + [current.strip()] if current.strip() else parts


def compiled_parameters(function):
    """The arguments of a pybind11 function, from the signature that pybind11
    writes as the first line of its docstring: [(name, default)]."""
    first_line = (function.__doc__ or "").split("\n")[0]
    match = re.fullmatch(re.escape(function.__name__) + r"\((.*)\)(?: -> .*)?", first_line)
    assert match, f"{function.__name__}: no pybind11 signature in {first_line!r} (an overload?)"
    parameters = []
    for part in _split_top_level(match.group(1)):
        name, _, rest = part.partition(":")
        _, equals, default = rest.partition(" = ")
        parameters.append((name.strip(), default.strip() if equals else None))
    return parameters


def _wrapper_parameters(wrapper):
    return [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(wrapper).parameters.values()]


def compiled_differences(compiled, module):
    """Every public function and method of the compiled part against the
    wrapper of the same name in the package."""
    found = []
    for name, value in vars(compiled).items():
        if not _is_public(name):
            continue
        if not hasattr(module, name):
            found.append(f"{name}: compiled, without a wrapper in the package")
        elif inspect.isclass(value) and not issubclass(value, BaseException):
            for member, item in vars(value).items():
                if (_is_public(member) or member == "__init__") and callable(item) and \
                        not isinstance(item, property):
                    found += _wrapper_difference(f"{name}.{member}", item, getattr(getattr(module, name), member))
        elif callable(value) and not inspect.isclass(value):
            found += _wrapper_difference(name, value, getattr(module, name))
    return found


def _wrapper_difference(where, compiled, wrapper):
    try:
        wrapped = _wrapper_parameters(wrapper)
    except ValueError:
        return [f"{where}: no wrapper with a signature in the package"]
    expected = compiled_parameters(compiled)
    if wrapped != expected:
        return [f"{where}: the compiled function takes {expected}, the wrapper {wrapped}"]
    return []


# --- The tests ------------------------------------------------------------------

@pytest.fixture(scope="module")
def stub_text():
    with open(STUB, encoding="utf-8") as stub:
        return stub.read()


def test_stubs_describe_every_public_name_argument_and_default_of_the_package(stub_text):
    assert differences(read_stubs(stub_text), read_runtime(drovan)) == []


def test_every_compiled_function_has_a_wrapper_with_its_arguments_and_defaults():
    assert compiled_differences(_drovan, drovan) == []


@pytest.mark.parametrize("function", [drovan.Detector, drovan.Detector.detect, drovan.detect_all, drovan.draw,
                                      drovan.to_rects, drovan.clip], ids=lambda f: f.__qualname__)
def test_signatures_and_docstrings_are_there_for_inspect_and_help(function):
    assert inspect.signature(function).parameters
    doc = inspect.getdoc(function)
    assert doc and not doc.startswith(function.__name__ + "("), "the wrapper lost its docstring or kept pybind11's"


# Each wrong stub is the package's own with one change, written to a scratch
# copy: the comparison must name the place it changed.
WRONG_STUBS = [
    ("argument renamed", "def detect(self, image: _Image,", "def detect(self, picture: _Image,", "Detector.detect"),
    ("keyword only", "def detect(self, image: _Image, threshold", "def detect(self, image: _Image, *, threshold",
     "Detector.detect"),
    ("default changed", "threads: int = 0) -> List[_Boxes]", "threads: int = 4) -> List[_Boxes]", "detect_all"),
    ("argument dropped", "def detect_all(detectors: Iterable[Detector], image",
     "def detect_all(image", "detect_all"),
    ("function the package lacks", "class Error(Exception): ...",
     "class Error(Exception): ...\n\ndef score_boxes(boxes: _Boxes) -> float: ...", "score_boxes: in the stubs"),
    ("function missing", "def detect_all(", "def _detect_all(", "detect_all: in the package"),
    ("property as a method", "    @property\n    def path(self)", "    def path(self)", "Detector.path"),
    ("property missing", "    @property\n    def path(self) -> str: ...\n", "", "Detector.path: in the package"),
    ("version missing", "__version__: str\n", "", "__version__: in the package"),
]


@pytest.mark.parametrize("change", WRONG_STUBS, ids=[change[0] for change in WRONG_STUBS])
def test_a_stub_that_disagrees_with_the_package_is_named(stub_text, tmp_path, change):
    _, old, new, named = change
    assert stub_text.count(old) == 1, f"the stubs no longer hold {old!r}: update this case"
    scratch = tmp_path / "__init__.pyi"
    scratch.write_text(stub_text.replace(old, new), encoding="utf-8")
    found = differences(read_stubs(scratch.read_text(encoding="utf-8")), read_runtime(drovan))
    assert len(found) == 1 and found[0].startswith(named), found


class _WrongWrappers:
    """Wrappers of Detector.detect that pass the compiled function's arguments
    on under other names or defaults."""

    def renamed(self, picture, threshold=None, overlap=0.5, threads=0): ...

    def other_default(self, image, threshold=None, overlap=0.25, threads=0): ...

    def one_fewer(self, image, threshold=None, overlap=0.5): ...


@pytest.mark.parametrize("wrapper", ["renamed", "other_default", "one_fewer"])
def test_a_wrapper_that_disagrees_with_the_compiled_function_is_named(wrapper):
    found = _wrapper_difference("Detector.detect", _drovan.Detector.detect, getattr(_WrongWrappers, wrapper))
    assert len(found) == 1 and found[0].startswith("Detector.detect: the compiled function takes"), found


def test_a_compiled_function_without_a_wrapper_is_named():
    package = types.SimpleNamespace(**{name: getattr(drovan, name) for name in [*drovan.__all__, "__version__"]})
    package.detect_all = _drovan.detect_all  # the compiled function itself: no signature
    assert compiled_differences(_drovan, package) == ["detect_all: no wrapper with a signature in the package"]
    del package.detect_all
    assert compiled_differences(_drovan, package) == ["detect_all: compiled, without a wrapper in the package"]
