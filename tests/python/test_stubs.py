"""The type stubs say what the module itself says: an editor shows the stub's
docstring, so each one begins with the docstring that help() gives (it may
add to it), and the typed names that the package exports are importable."""
import ast
import inspect
from pathlib import Path

import pytest

import vardimont
import vardimont._core as core

STUB = ast.parse((Path(vardimont.__file__).parent / "_core.pyi").read_text())


def stub_docstrings():
    """(qualified name, docstring) of the module, Node and every function in the stub."""
    found = [("module", ast.get_docstring(STUB, clean=False))]
    for node in STUB.body:
        if isinstance(node, ast.ClassDef) and node.name == "Node":
            found.append(("Node", ast.get_docstring(node, clean=False)))
            found += [(f"Node.{f.name}", ast.get_docstring(f, clean=False))
                      for f in node.body if isinstance(f, ast.FunctionDef) and f.name != "__new__"]
        elif isinstance(node, ast.FunctionDef):
            found.append((node.name, ast.get_docstring(node, clean=False)))
    return found


def runtime_docstring(name):
    obj = core
    for part in name.split(".") if name != "module" else []:
        obj = getattr(obj, part)
    # A function's docstring starts with its text signature; help() shows the rest.
    return obj.__doc__.split("\n--\n\n")[-1]


@pytest.mark.parametrize("name, stub_doc", stub_docstrings(), ids=[n for n, _ in stub_docstrings()])
def test_each_stub_docstring_begins_with_the_modules_own(name, stub_doc):
    assert stub_doc is not None
    assert inspect.cleandoc(stub_doc).startswith(inspect.cleandoc(runtime_docstring(name)))


def test_the_stub_covers_every_method():
    methods = {name for name, _ in stub_docstrings() if name.startswith("Node.")}
    assert methods == {f"Node.{m}" for m in dir(core.Node) if not m.startswith("_")}


def test_the_package_exports_the_typed_names():
    assert all(hasattr(vardimont, name) for name in vardimont.__all__)
    assert list(vardimont.Meta.__annotations__) == ["src", "reply_to", "correlation_id", "msg_id"]
    kinds = {t.__annotations__["kind"].__args__[0]: list(t.__annotations__) for t in vardimont.Event.__args__}
    assert kinds == {
        "peer_connected": ["kind", "peer"],
        "peer_disconnected": ["kind", "peer"],
        "error": ["kind", "peer", "detail", "correlation_id"],
        "reconnect_gave_up": ["kind", "peer"],
        "mailbox_full": ["kind", "actor"],
    }
