# The package lives with the operator's tools, in deploy/.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy"))
# Under CI a skip fails, as the shell tests' does.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ci_skips import pytest_make_collect_report, pytest_runtest_makereport  # noqa: E402,F401
