"""A run interrupted (SIGINT from a terminal, SIGTERM, SIGHUP of a dropped
ssh session) ends with one line saying whether the repository is as it
was or as changed, and it is that, never half; a closed output never
abandons a change; what a change did is said only once it is in place.
Real processes of deploy/quorvella-fleet on a scratch repository."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from scratch_repo import TOOL, fleet, listing, make_scratch

BEFORE = {"amd64": "1.0", "arm64": "1.0", "armhf": "1.0"}
AFTER = {"amd64": "1.1", "arm64": "1.1", "armhf": "1.1"}
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """A repository whose canary holds 1.0, kept pristine: each case
    publishes 1.1 into a copy of it."""
    root = tmp_path_factory.mktemp("interrupts")
    made = make_scratch(str(root))
    pristine = os.path.join(made.root, "pristine")
    for args in (["init"], ["publish", *made.debs("1.0")]):
        began = time.monotonic()
        done = fleet(made, "--dir", pristine, *args)
        assert done.returncode == 0, done.stderr
    # How long a publish takes here, to spread the signals over one.
    made.publish_seconds = time.monotonic() - began
    return made


def fresh(scratch, name):
    repo = os.path.join(scratch.root, name)
    shutil.copytree(os.path.join(scratch.root, "pristine"), repo, symlinks=True)
    return repo


def publish(scratch, repo, **env):
    return subprocess.Popen([TOOL, "--dir", repo, "publish", *scratch.debs("1.1")], env=scratch.env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def check_interrupted(scratch, repo, status, err, signum):
    """One line, the status of the signal, the repository as the line
    says, and nothing left beside it."""
    name = signal.Signals(signum).name
    assert "Traceback" not in err
    assert err.count("\n") == 1 and err.startswith(f"quorvella-fleet: interrupted ({name}): "), err
    assert status == 128 + signum, err
    held = listing(scratch, repo, "canary")
    if err.endswith((f"the repository {repo} is as it was\n", "nothing was changed\n")):
        assert held == BEFORE
    else:
        assert err.endswith(f"the repository {repo} is as changed\n"), err
        assert held == AFTER
    parent, base = os.path.split(repo)
    # Beside it: its lock, and the tree its link names once a change is in.
    served = os.readlink(repo) if os.path.islink(repo) else ""
    assert not [n for n in os.listdir(parent) if n.startswith(f".{base}.") and not n.endswith(".lock") and n != served]
    return held


@pytest.mark.parametrize("step, changed, signum", [
    ("locked", False, signal.SIGINT), ("copied", False, signal.SIGTERM), ("built", False, signal.SIGHUP),
    # Between the swap's two renames the signal waits: it is then done.
    ("aside", True, signal.SIGINT), ("swapped", True, signal.SIGTERM), ("done", True, signal.SIGHUP),
])
def test_a_signal_at_each_step(scratch, step, changed, signum):
    repo = fresh(scratch, f"step-{step}-{signum}")
    name = signal.Signals(signum).name[3:]
    proc = publish(scratch, repo, QUORVELLA_FLEET_KILL_AT=f"{step}:{name}")
    out, err = proc.communicate(timeout=120)
    held = check_interrupted(scratch, repo, proc.returncode, err, signum)
    assert held == (AFTER if changed else BEFORE)
    # Interrupted before the change was in place: it said nothing of it.
    if not changed:
        assert "into canary" not in out
    # The tool takes up the repository as it is.
    assert fleet(scratch, "--dir", repo, "list").returncode == 0


def test_signals_at_any_moment(scratch):
    """A signal after a growing delay, as a person or a dropped session
    sends it; to the whole process group (reprepro and gpg get it too) for
    SIGINT and SIGHUP, as a terminal does, to the tool alone for SIGTERM."""
    outcomes = {"before": 0, "after": 0, "finished": 0}
    tries = 10
    for n in range(tries):
        repo = fresh(scratch, f"any-{n}")
        signum = SIGNALS[n % 3]
        proc = publish(scratch, repo)
        # From once the interpreter is up (its own start, before the tool's
        # first line, is Python's) to about the run's end.
        time.sleep(0.2 + scratch.publish_seconds * n / (tries - 2))
        if signum == signal.SIGTERM:
            proc.send_signal(signum)
        else:
            try:
                os.killpg(proc.pid, signum)
            except ProcessLookupError:
                pass
        out, err = proc.communicate(timeout=120)
        if proc.returncode == 0:
            assert listing(scratch, repo, "canary") == AFTER and "Traceback" not in err
            outcomes["finished"] += 1
            continue
        held = check_interrupted(scratch, repo, proc.returncode, err, signum)
        outcomes["after" if held == AFTER else "before"] += 1
    print(f"signals at any moment: {outcomes}")
    # Most of the delays fall inside the run: they were tried.
    assert outcomes["before"] >= 3, outcomes


def test_a_closed_output_never_abandons_the_publish(scratch):
    # publish | head -c0: nobody reads a line.
    repo = fresh(scratch, "closed")
    read, write = os.pipe()
    os.close(read)
    done = subprocess.run([TOOL, "--dir", repo, "publish", *scratch.debs("1.1")], env=scratch.env(), stdout=write,
                          stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, timeout=120)
    os.close(write)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert listing(scratch, repo, "canary") == AFTER


def test_publish_piped_into_grep_q(scratch):
    # publish | grep -q 'into canary': the reader leaves at the first line
    # it wants, and the publish goes on to its end.
    repo = fresh(scratch, "grep")
    shell = subprocess.run(["bash", "-c", f"set -o pipefail; {TOOL} --dir {repo} publish {' '.join(scratch.debs('1.1'))}"
                            " | grep -q 'into canary'; echo \"${PIPESTATUS[*]}\""],
                           env=scratch.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert shell.stdout.split() == ["0", "0"], shell.stderr
    assert "Broken pipe" not in shell.stderr
    assert listing(scratch, repo, "canary") == AFTER


def test_output_to_a_full_device_is_one_line():
    done = subprocess.run([TOOL, "inventory"], input="screen-1:9256 canary 12\n", stdout=open("/dev/full", "w"),
                          stderr=subprocess.PIPE, text=True, timeout=60, env={"PATH": os.environ["PATH"]})
    assert done.returncode == 1
    assert done.stderr == "quorvella-fleet: cannot write standard output: No space left on device\n"
