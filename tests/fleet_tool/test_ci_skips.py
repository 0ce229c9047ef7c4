# Under CI a pytest skip fails, as a shell test's skip does
# (tests/skip_unless_ci.sh); elsewhere it stays a skip. Run on a test file
# of each kind, through the hooks every pytest directory here takes in.
import os
import subprocess
import sys

import pytest

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CONFTEST = f"import sys\nsys.path.insert(0, {TESTS!r})\nfrom ci_skips import pytest_make_collect_report, pytest_runtest_makereport\n"

CASES = {
    "marked": "import pytest\n@pytest.mark.skipif(True, reason='no tool here')\ndef test_x():\n    pass\n",
    "in the test": "import pytest\ndef test_x():\n    pytest.skip('no tool here')\n",
    "the whole module": "import pytest\npytest.importorskip('no_tool_here')\ndef test_x():\n    pass\n",
    "expected to fail": "import pytest\n@pytest.mark.xfail(reason='known')\ndef test_x():\n    assert False\n",
    "passing": "def test_x():\n    pass\n",
}


def run(tmp_path, body, ci):
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "test_case.py").write_text(body)
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                          env=env, capture_output=True, text=True, cwd=tmp_path)


@pytest.mark.parametrize("kind, ci, status, said", [
    ("marked", "true", 1, "no tool here (these tests must run under CI)"),
    ("in the test", "true", 1, "no tool here (these tests must run under CI)"),
    ("the whole module", "true", 2, "(these tests must run under CI)"),
    ("marked", None, 0, "1 skipped"),
    ("in the test", "", 0, "1 skipped"),
    ("the whole module", "false", 5, "1 skipped"),  # 5: no test left to run
    ("expected to fail", "true", 0, "1 xfailed"),
    ("passing", "true", 0, "1 passed"),
])
def test_a_skip_fails_under_ci_alone(tmp_path, kind, ci, status, said):
    done = run(tmp_path, CASES[kind], ci)
    assert done.returncode == status, done.stdout + done.stderr
    assert said in done.stdout
