"""A full disk, wherever a run meets it (copying the repository, in
reprepro writing the pool or signing, writing the credentials), is one
line naming the file and the system's error, and the repository or file
stays as it was. A small tmpfs in a private mount namespace, as root."""
import os
import shutil
import subprocess

import pytest

from scratch_repo import TOOL, fleet, make_scratch, skip_unless_ci

BEFORE = "quorvellaagent 1.0"
AFTER = "quorvellaagent 1.1"
# Room left on the small file system, in KiB: from none to enough. The
# repository takes some 350 KiB; a publish copies its database and adds
# three packages (each index file twice: by name and by hash).
ROOM = (0, 200, 260, 280, 300, 350, 400, 450, 800)

INSIDE = r"""
set -u
mount -t tmpfs -o size=4m tmpfs "$SMALL" || exit 77
free() { df -k "$SMALL" | awk 'NR == 2 { print $4 }'; }
for room in $ROOM; do
    rm -rf "$SMALL"/* "$SMALL"/.[!.]*
    cp -a "$PRISTINE/." "$SMALL/repo"
    dd if=/dev/zero of="$SMALL/fill" bs=1k count=$(( $(free) - room )) 2>/dev/null
    "$TOOL" --dir "$SMALL/repo" publish $DEBS >/dev/null 2>"$OUT/err-$room"
    echo $? >"$OUT/status-$room"
    reprepro --basedir "$SMALL/repo" list canary >"$OUT/list-$room" 2>&1
    ls -A "$SMALL" >"$OUT/left-$room"
done
# The credentials: screens add on the full file system.
rm -rf "$SMALL"/* "$SMALL"/.[!.]*
printf 'scr-9:$6$x$y\n' >"$SMALL/credentials"
dd if=/dev/zero of="$SMALL/fill" bs=1k count=$(free) 2>/dev/null
"$TOOL" screens add --credentials "$SMALL/credentials" scr-1 >/dev/null 2>"$OUT/err-credentials"
echo $? >"$OUT/status-credentials"
cat "$SMALL/credentials" >"$OUT/credentials"
"""


@pytest.fixture(scope="module")
def full(tmp_path_factory):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        skip_unless_ci("a full disk is a tmpfs mounted in a private mount namespace: needs root and unshare")
    root = tmp_path_factory.mktemp("full")
    scratch = make_scratch(str(root))
    pristine = str(root / "pristine")
    for args in (["init"], ["publish", *scratch.debs("1.0")]):
        done = fleet(scratch, "--dir", pristine, *args)
        assert done.returncode == 0, done.stderr
    (root / "small").mkdir()
    (root / "out").mkdir()
    env = scratch.env(SMALL=str(root / "small"), OUT=str(root / "out"), PRISTINE=pristine, TOOL=TOOL,
                      DEBS=" ".join(scratch.debs("1.1")), ROOM=" ".join(map(str, ROOM)))
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", INSIDE], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if done.returncode == 77:
        skip_unless_ci(f"no tmpfs in a private mount namespace here: {done.stdout.strip()}")
    assert done.returncode == 0, done.stdout
    return root / "out", str(root / "small")


def read(out, name):
    return (out / name).read_text()


def test_a_publish_on_a_full_disk_is_one_line_and_changes_nothing(full):
    out, small = full
    failed = []
    for room in ROOM:
        status, err, held = read(out, f"status-{room}").strip(), read(out, f"err-{room}"), read(out, f"list-{room}")
        left = read(out, f"left-{room}").split()
        if status == "0":
            # Done: the path links to the new tree beside it.
            assert left == [".repo.gen1", ".repo.lock", "fill", "repo"], room
            assert AFTER in held and err == "", (room, err)
            continue
        assert left == [".repo.lock", "fill", "repo"], room
        failed.append(err)
        assert status == "1", (room, err)
        assert err.count("\n") == 1 and err.startswith("quorvella-fleet: "), (room, err)
        assert "No space left on device" in err, (room, err)
        assert f"{small}/" in err, (room, err)  # the file, named
        assert "[(" not in err and "Errno" not in err, (room, err)
        assert BEFORE in held and AFTER not in held, (room, held)
    # The disk filled in the copy and in reprepro, and the last room was enough.
    assert any("cannot copy the repository" in err for err in failed), failed
    assert any("reprepro" in err for err in failed), failed
    assert read(out, f"status-{ROOM[-1]}").strip() == "0"


def test_credentials_on_a_full_disk(full):
    out, small = full
    assert read(out, "status-credentials").strip() == "1"
    assert read(out, "err-credentials") == (f"quorvella-fleet: cannot write {small}/credentials "
                                            "(No space left on device): it is as it was\n")
    assert read(out, "credentials") == "scr-9:$6$x$y\n"
