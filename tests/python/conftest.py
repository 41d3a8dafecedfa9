"""The tests of the Python bindings, the fixtures and the fleet example: run by CTest
(tests/python/CMakeLists.txt) with the plugin loaded by -p f28upgrade.pytest_plugin and
the library of the build in F28UPGRADE_LIBRARY."""
import os

import pytest

# The password the sample images carry in their password line, and another one.
PASSWORD = "0123456789ABCDEF0F1E2D3C4B5A6978"
OTHER_PASSWORD = "F0E1D2C3B4A5968778695A4B3C2D1E0F"


def pytest_addoption(parser):
    parser.addoption("--tool-under-test", default=os.environ.get("F28UPGRADE_TOOL"),
                     help="the f28upgrade command-line tool of the build")
    parser.addoption("--project-source", default=os.path.join(os.path.dirname(__file__), "..", ".."),
                     help="the project's source folder")


@pytest.fixture
def tool(request):
    path = request.config.getoption("--tool-under-test")
    if not path:
        pytest.skip("no f28upgrade tool given (--tool-under-test)")
    return os.path.abspath(path)


@pytest.fixture
def source_dir(request):
    return os.path.abspath(request.config.getoption("--project-source"))


@pytest.fixture
def image(f28_image):
    """A sample image with the password line of PASSWORD."""
    return f28_image(records=12, password=PASSWORD)
