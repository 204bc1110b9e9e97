"""Stands in for the built py_qel module when Python finds this source folder first.

Python looks in the current directory before PYTHONPATH, so `import py_qel`
run from the repository root finds this folder instead of the extension
module built into build/<preset>/py_qel/. This file then loads the built
module from the rest of the path and hands it over in its own place, so the
built module is what the importer gets. When none is on the path it raises
an ImportError that says how to build the module and where it is; when only
a module built for another interpreter is there, the error names that
interpreter and this one.
"""

import importlib.machinery
import importlib.util
import os
import re
import sys


def _built_for(file_name):
    """The interpreter that an extension module's file name says it was built for."""
    match = re.match(r"[^.]+\.cpython-(\d)(\d+)", file_name)
    return "CPython %s.%s" % match.groups() if match else "another interpreter"


def _modules_for_other_interpreters(directory):
    """The py_qel extension modules in `directory` that this interpreter cannot load."""
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return []
    return [os.path.join(directory, name) for name in names
            if name.startswith(__name__ + ".") and name.endswith(".so")
            and not any(name == __name__ + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES)]


def _load_built_module():
    """The built extension module found on sys.path outside the source tree."""
    source_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    others = []
    for entry in sys.path:
        directory = os.path.abspath(entry or os.curdir)
        if directory == source_root:
            continue
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(directory, __name__ + suffix)
            if os.path.isfile(path):
                spec = importlib.util.spec_from_file_location(__name__, path)
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
                return module
        others += _modules_for_other_interpreters(directory)
    if others:
        raise ImportError(
            "the py_qel module %s was built for %s, not for this interpreter %s (Python %d.%d): "
            "rebuild it with scripts/setup.sh run with this interpreter as python3 on PATH"
            % (others[0], _built_for(os.path.basename(others[0])), sys.executable,
               sys.version_info[0], sys.version_info[1]),
            name=__name__, path=others[0])
    raise ImportError(
        "the py_qel module is not built or not on the path (Python found the source folder %s "
        "instead): build it with scripts/setup.sh, then put build/default/py_qel on PYTHONPATH"
        % os.path.dirname(os.path.abspath(__file__)),
        name=__name__)


sys.modules[__name__] = _load_built_module()
