"""Where the package finds the library, and what it says when it finds none. Each case
runs in a Python of its own: a process loads the library once."""
import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__import__("f28upgrade").__file__)))
PROBE = "import f28upgrade; print(f28upgrade.library_path()); print(f28upgrade.library_version())"


def python(code, env, path=PACKAGE):
    env = dict(env, PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def library():
    path = os.environ.get("F28UPGRADE_LIBRARY")
    if not path:
        pytest.skip("F28UPGRADE_LIBRARY names no library of the build")
    return os.path.abspath(path)


@pytest.fixture
def bare_env(tmp_path):
    """No F28UPGRADE_LIBRARY, and a loader path that holds no library."""
    env = {k: v for k, v in os.environ.items() if k not in ("F28UPGRADE_LIBRARY", "LD_LIBRARY_PATH")}
    env["LD_LIBRARY_PATH"] = str(tmp_path / "empty")
    return env


def test_the_environment_variable_names_the_library(library, bare_env):
    done = python(PROBE, dict(bare_env, F28UPGRADE_LIBRARY=library))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == library


def test_a_library_next_to_the_package_is_found(library, bare_env, tmp_path):
    copy = tmp_path / "site"
    shutil.copytree(os.path.join(PACKAGE, "f28upgrade"), copy / "f28upgrade",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library, copy / "f28upgrade" / "libf28upgrade.so.1")
    done = python(PROBE, bare_env, str(copy))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == str(copy / "f28upgrade" / "libf28upgrade.so.1")


def test_the_loaders_path_finds_the_soname(library, bare_env, tmp_path):
    folder = tmp_path / "lib"
    folder.mkdir()
    shutil.copy(library, folder / "libf28upgrade.so.1")
    done = python(PROBE, dict(bare_env, LD_LIBRARY_PATH=str(folder)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "libf28upgrade.so.1"


@pytest.mark.parametrize("what,setting,says", [
    ("nowhere", None, "The f28upgrade library was not found."),
    ("a missing file named", "missing", "names %s, which is no file."),
    ("a file that is no library", "text", "cannot be used"),
])
def test_no_usable_library_is_a_clear_error(bare_env, tmp_path, what, setting, says):
    env = dict(bare_env)
    if setting is None and ctypes.util.find_library("f28upgrade"):
        pytest.skip("this machine has the library installed")
    if setting == "missing":
        env["F28UPGRADE_LIBRARY"] = str(tmp_path / "nothing.so")
        says = says % env["F28UPGRADE_LIBRARY"]
    elif setting == "text":
        (tmp_path / "text.so").write_text("no library")
        env["F28UPGRADE_LIBRARY"] = str(tmp_path / "text.so")
    code = ("import f28upgrade\n"
            "try:\n    f28upgrade.Session('/dev/null')\n"
            "except f28upgrade.LibraryNotFoundError as e:\n    print(e)\n    raise SystemExit(3)\n")
    done = python(code, env)
    assert done.returncode == 3, done.stdout + done.stderr
    assert says in done.stdout
    assert "F28UPGRADE_LIBRARY" in done.stdout, "the message says how to name one"
    # Importing alone loads nothing: no library needed for that.
    assert python("import f28upgrade", env).returncode == 0


def test_a_library_without_the_session_calls_is_refused(bare_env, tmp_path):
    # A stand-in for an older library: a shared object with f28up_version alone.
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    (tmp_path / "old.c").write_text('const char* f28up_version(void) { return "1.2.0"; }\n')
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(tmp_path / "old.so"), str(tmp_path / "old.c")], check=True)
    done = python("import f28upgrade; f28upgrade.library_version()", dict(bare_env, F28UPGRADE_LIBRARY=str(tmp_path / "old.so")))
    assert done.returncode != 0
    assert "library 1.2.0 without f28up_result_name: the session calls came in 1.3" in done.stderr
