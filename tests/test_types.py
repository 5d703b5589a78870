"""The stubs against the modules: the typed example runs and passes mypy --strict, the typed
result dictionaries have the keys the calls return, in their order, and every stub function
takes the parameters its binding takes."""

import ast
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import features
import mendolin
import quarvo
import tessel

from fixture_scenes import grid

ROOT = Path(__file__).resolve().parents[1]
STUBS = {"tessel": ROOT / "growing" / "tessel.pyi", "quarvo": ROOT / "ransac" / "quarvo.pyi",
         "mendolin": ROOT / "merging" / "mendolin.pyi", "features": ROOT / "features" / "features.pyi"}
MODULES = {"tessel": tessel, "quarvo": quarvo, "mendolin": mendolin, "features": features}
EXAMPLE = Path(__file__).with_name("typed_usage.py")


def stub_tree(module):
    return ast.parse(STUBS[module].read_text())


def typed_dict_keys(module, name):
    """The keys of a TypedDict of a stub, in order, and those marked NotRequired."""
    for node in stub_tree(module).body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            fields = [s for s in node.body if isinstance(s, ast.AnnAssign)]
            optional = {f.target.id for f in fields if "NotRequired" in ast.unparse(f.annotation)}
            return [f.target.id for f in fields], optional
    raise AssertionError(f"{name} not in the {module} stub")


def test_the_typed_example_runs(capfd):
    runpy.run_path(str(EXAMPLE), run_name="__main__")
    assert "[tessel]" not in capfd.readouterr().out  # it switches the lines off first


def test_mypy_accepts_the_typed_example_and_sees_its_mistakes(tmp_path):
    pytest.importorskip("mypy")
    # Outside the repository, so that only the installed modules, stubs and package are found;
    # the example's "type: ignore" lines make --strict fail if a result were Any.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MYPYPATH")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, str(EXAMPLE)],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def call_results():
    coords = grid(20, 20)
    labels, _ = tessel.segment_planar_regions(coords, params={"seed": 1})
    _, _, _, estimate = tessel.estimate_parameters(coords)
    _, _, _, empty_estimate = tessel.estimate_parameters(np.zeros((0, 3)))
    _, planes = quarvo.segment_planes(coords, params={"min_points": 50})
    progress = tessel.Progress()
    tessel.segment_planar_regions(coords, progress=progress)
    return {
        ("tessel", "SegmentStats"): [tessel.segment_planar_regions(coords)[1]],
        ("tessel", "EstimateStats"): [estimate, empty_estimate],
        ("tessel", "GrowInfo"): [tessel.SeededGrower(coords).grow(0)[1]],
        ("tessel", "ChunkStatus"): progress.chunk_statuses(),
        ("tessel", "ChunkPlan"): [tessel.plan_chunk_grid([0, 0, 0], [1, 2, 3], 1000)],
        ("quarvo", "PlanesInfo"): [planes],
        ("quarvo", "PlaneInfo"): planes["planes"],
        ("mendolin", "MergeStats"): [mendolin.merge_planar_regions(coords, labels)[1]],
    }


def test_typed_dictionaries_have_the_keys_of_the_results():
    results = call_results()
    for (module, name), dicts in results.items():
        keys, optional = typed_dict_keys(module, name)
        assert dicts, name
        for d in dicts:
            assert list(d) == [k for k in keys if k in d], (name, list(d))
            assert set(keys) - set(d) <= optional, (name, list(d))
    assert "seed" not in results[("tessel", "EstimateStats")][1]  # the NotRequired key is really optional


@pytest.mark.parametrize("module", list(STUBS))
def test_stub_docstring_is_the_modules(module):
    assert MODULES[module].__doc__ and ast.get_docstring(stub_tree(module)) == MODULES[module].__doc__


def binding_parameters(function):
    """Parameter names from the signature line pybind11 writes at the top of a docstring."""
    first = function.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    return [name for name in re.findall(r"(?:^|, )(\w+):", inside) if name != "self"]


@pytest.mark.parametrize("module", list(STUBS))
def test_stub_functions_take_the_bindings_parameters(module):
    stubbed = {}
    for node in stub_tree(module).body:
        if isinstance(node, ast.FunctionDef):
            stubbed[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and (item.name == "__init__" or not item.name.startswith("_")):
                    stubbed[f"{node.name}.{item.name}"] = [a.arg for a in item.args.args if a.arg != "self"]
    native = MODULES[module]
    public = [name for name in dir(native) if not name.startswith("__") and callable(getattr(native, name))]
    for name in public:
        value = getattr(native, name)
        if isinstance(value, type):
            for method in vars(value):
                if method == "__init__" or not method.startswith("_") and callable(getattr(value, method)):
                    key = f"{value.__name__}.{method}"
                    assert key in stubbed, key
                    assert stubbed[key] == binding_parameters(getattr(value, method)), key
        else:
            assert name in stubbed, name
            assert stubbed[name] == binding_parameters(value), name


@pytest.mark.parametrize("function, returns", [
    (tessel.segment_planar_regions, "tuple[numpy.typing.NDArray[numpy.int32], dict[str, object]]"),
    (tessel.SeededGrower.grow, "tuple[numpy.typing.NDArray[numpy.int32], dict[str, object]]"),
    (tessel.estimate_parameters, "tuple[float, int, float, dict[str, object]]"),
    (quarvo.segment_planes, "tuple[numpy.typing.NDArray[numpy.int32], dict[str, object]]"),
    (mendolin.merge_planar_regions, "tuple[numpy.typing.NDArray[numpy.int32], dict[str, object]]"),
    (features.compute_pcd_features, "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
])
def test_help_shows_plain_argument_and_result_types(function, returns):
    signature = function.__doc__.splitlines()[0]
    assert signature.endswith(f") -> {returns}")
    assert "Annotated" not in signature and "pybind11" not in signature
    if "coords" in signature:
        assert "coords: numpy.typing.ArrayLike" in signature
    if "normals" in signature:
        assert "normals: numpy.typing.ArrayLike | None = None" in signature
