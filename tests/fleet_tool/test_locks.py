"""Commands that rewrite the same file, or change the same repository, at
once: each takes the file's lock, reads the file again under it and
replaces it whole, so none loses another's change; one that waits longer
than --wait refuses in one line. Real processes of deploy/quorvella-fleet."""
import os
import signal
import subprocess
import time

import pytest

from quorvella_fleet import host
from quorvella_fleet.server_files import Wanted
from scratch_repo import TOOL, fleet, listing, make_scratch, need



def crypt_check(password, hashed):
    """Whether HASHED ($6$SALT$...) is PASSWORD's, as nginx would judge."""
    salt = hashed.split("$")[2]
    made = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=password + "\n",
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    return made == hashed


def start(*args, env_more=None, **popen):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVELLA_")}
    env.update(env_more or {})
    return subprocess.Popen([TOOL, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, **popen)


def names_in(path):
    with open(path) as f:
        return {line.split(":", 1)[0]: line.rstrip("\n").split(":", 1)[1] for line in f if ":" in line}


def stopped(proc, timeout=30):
    """Waits until PROC stops itself (at a step, holding its lock)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{proc.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    raise AssertionError("the holder never reached its step")


def test_parallel_adds_and_revokes_lose_nothing(tmp_path):
    need("openssl")
    creds = tmp_path / "credentials"
    creds.write_text("".join(f"old-{n}:$6$x$y\n" for n in range(10)))
    procs = []
    for n in range(10):
        procs.append((f"new-{n}", start("screens", "add", "--credentials", str(creds), f"new-{n}",
                                        "-o", str(tmp_path / f"new-{n}.password"), "--wait", "60")))
        procs.append((f"old-{n}", start("screens", "revoke", "--credentials", str(creds), f"old-{n}", "--wait", "60")))
    for name, proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, (name, out, err)
        assert ("may write" if name.startswith("new") else "may no longer write") in out
    held = names_in(creds)
    assert sorted(held) == sorted(f"new-{n}" for n in range(10))
    # Each password given is the one the file holds for its screen.
    for n in range(10):
        password = (tmp_path / f"new-{n}.password").read_text().strip()
        assert crypt_check(password, held[f"new-{n}"])
    assert oct(creds.stat().st_mode & 0o777) == "0o640"


def held_by_a_stopped_command(tmp_path, verb):
    """A command of VERB stopped while it holds its file's lock; the file."""
    inventory = tmp_path / "inventory"
    inventory.write_text("screen-1:9256 canary 12\n")
    creds, targets, rules = tmp_path / "credentials", tmp_path / "targets.json", tmp_path / "rules.yml"
    creds.write_text("scr-9:$6$x$y\n")
    argv = {"add": ["screens", "add", "--credentials", str(creds), "scr-1", "-o", str(tmp_path / "pw")],
            "revoke": ["screens", "revoke", "--credentials", str(creds), "scr-9"],
            "targets": ["inventory", str(inventory), "-o", str(targets)],
            "rules": ["inventory", str(inventory), "-r", str(rules)]}[verb]
    path = {"add": creds, "revoke": creds, "targets": targets, "rules": rules}[verb]
    holder = start(*argv, env_more={"QUORVELLA_FLEET_KILL_AT": "file-locked:STOP"})
    stopped(holder)
    return holder, argv, path


@pytest.mark.parametrize("verb", ["add", "revoke", "targets", "rules"])
def test_a_second_writer_waits_then_refuses_in_one_line(tmp_path, verb):
    need("openssl")
    holder, argv, path = held_by_a_stopped_command(tmp_path, verb)
    try:
        before = path.read_text() if path.exists() else None
        second = {"add": ["screens", "add", "--credentials", str(path), "scr-2", "-o", str(tmp_path / "pw2")],
                  "revoke": ["screens", "revoke", "--credentials", str(path), "scr-9"]}.get(verb, argv)
        began = time.monotonic()
        refused = start(*second, "--wait", "1")
        out, err = refused.communicate(timeout=60)
        assert time.monotonic() - began >= 1, "it did not wait"
        assert refused.returncode == 1, (out, err)
        assert err.count("\n") == 1 and err.startswith("quorvella-fleet: ")
        assert f"{path} is being changed by another quorvella-fleet, process {holder.pid} (quorvella-fleet " in err
        assert "--wait" in err
        assert (path.read_text() if path.exists() else None) == before
    finally:
        holder.send_signal(signal.SIGCONT)
        out, err = holder.communicate(timeout=60)
    assert holder.returncode == 0, (out, err)


def test_a_writer_that_waits_long_enough_goes_after(tmp_path):
    need("openssl")
    holder, _, creds = held_by_a_stopped_command(tmp_path, "add")
    waiting = start("screens", "add", "--credentials", str(creds), "scr-2", "-o", str(tmp_path / "pw2"), "--wait", "60")
    time.sleep(1)
    assert waiting.poll() is None, waiting.communicate()
    holder.send_signal(signal.SIGCONT)
    for proc in (holder, waiting):
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, (out, err)
    assert sorted(names_in(creds)) == ["scr-1", "scr-2", "scr-9"]


@pytest.mark.parametrize("text", ["", "scr-1:$6$operators$own\n"])
def test_setup_leaves_a_seed_written_meanwhile(tmp_path, text):
    # setup read the host before it writes: a screens add since then must
    # not be undone by setup's empty credentials.
    path = tmp_path / "credentials"
    if text:
        path.write_text(text)
    written = host.put(Wanted(str(path), "", mode=0o640, seed=True))
    assert written == (not text)
    assert path.read_text() == text


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    root = tmp_path_factory.mktemp("locks")
    made = make_scratch(str(root), versions=("1.0",))
    done = fleet(made, "--dir", str(root / "repo"), "init")
    assert done.returncode == 0, done.stderr
    return made


def test_the_repository_waits_for_the_run_holding_it(scratch):
    repo = os.path.join(scratch.root, "repo")
    holder = subprocess.Popen([TOOL, "--dir", repo, "publish", *scratch.debs("1.0")],
                              env=scratch.env(QUORVELLA_FLEET_KILL_AT="locked:STOP"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        stopped(holder)
        refused = fleet(scratch, "--dir", repo, "sign", "--wait", "0.5", timeout=60)
        assert refused.returncode == 1 and refused.stderr.count("\n") == 1, refused.stderr
        assert f"the repository {repo} is being changed by another quorvella-fleet, process {holder.pid}" in refused.stderr
        waiting = subprocess.Popen([TOOL, "--dir", repo, "sign", "--wait", "120"], env=scratch.env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        time.sleep(1)
        assert waiting.poll() is None, waiting.communicate()
    finally:
        holder.send_signal(signal.SIGCONT)
    out, err = holder.communicate(timeout=120)
    assert holder.returncode == 0, err
    out, err = waiting.communicate(timeout=120)
    assert waiting.returncode == 0, err
    assert listing(scratch, repo, "canary") == {"amd64": "1.0", "arm64": "1.0", "armhf": "1.0"}
