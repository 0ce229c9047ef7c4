"""The shell tests' rule for a skip, for pytest: a test that cannot run
here is skipped, except under CI (CI=true), where a skip is a failure, so
that a run that left tests out never reads as a pass. The conftest.py of
each pytest directory takes these hooks in by importing them."""
import os

import pytest


def _under_ci() -> bool:
    return os.environ.get("CI") == "true"


def _reason(longrepr) -> str:
    # A skip's report holds (path, line, "Skipped: REASON").
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        return str(longrepr[2])
    return str(longrepr)


def _failed_under_ci(report) -> None:
    if report.skipped and _under_ci() and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"{_reason(report.longrepr)} (these tests must run under CI)"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _failed_under_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    # A module that skips itself whole (pytest.importorskip at its top).
    outcome = yield
    _failed_under_ci(outcome.get_result())
