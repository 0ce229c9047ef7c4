"""The repository's path switched from one whole tree to the next, on a real
filesystem: a run stopped at each of its steps leaves the path serving the
tree before or the tree after, and the next run removes the rest."""
import errno
import os

import pytest

from quorvella_fleet import actions, system


class Killed(Exception):
    pass


def tree(path, marker):
    os.makedirs(os.path.join(path, "dists/canary"))
    with open(os.path.join(path, "dists/canary/InRelease"), "w") as f:
        f.write(marker)


def served(place):
    """What a reader of the path gets now: the marker, or None."""
    try:
        with open(os.path.join(place.path, "dists/canary/InRelease")) as f:
            return f.read()
    except FileNotFoundError:
        return None


def beside(place):
    return sorted(os.listdir(place.parent))


def start(tmp_path, how):
    """The repository as this tool leaves it (a link), as older versions
    did (a directory), or none yet (init)."""
    place = system.place_of(str(tmp_path / "repository"))
    if how == "link":
        tree(str(tmp_path / ".repository.gen7"), "before")
        os.symlink(".repository.gen7", place.path)
    elif how == "directory":
        tree(place.path, "before")
    tree(place.new, "after")
    return place


def stop_at(monkeypatch, point):
    def step(name):
        if name == point:
            raise Killed(name)
    monkeypatch.setattr(system, "step", step)


def no_exchange(one, other):
    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL), one)


@pytest.mark.parametrize("how", ["link", "directory", "missing"])
@pytest.mark.parametrize("exchange", [True, False])
@pytest.mark.parametrize("point", ["aside", "swapped", None])
def test_a_swap_stopped_at_any_step(tmp_path, monkeypatch, how, exchange, point):
    place = start(tmp_path, how)
    before = "before" if how != "missing" else None
    if not exchange:
        monkeypatch.setattr(system, "exchange", no_exchange)
    stop_at(monkeypatch, point)
    try:
        system.swap_in(place)
    except Killed:
        pass
    # Stopped before the switch: as before; at or after it: as after.
    assert served(place) == (before if point == "aside" else "after")
    actions.recover(place)
    # Init stopped before its switch is finished by the next run.
    expected = "after" if point != "aside" or how == "missing" else "before"
    assert served(place) == expected
    # An older tool's directory stays one until a run gets past the switch.
    generation = os.readlink(place.path) if os.path.islink(place.path) else None
    assert (generation is None) == (how == "directory" and point == "aside")
    left = sorted([generation, "repository"]) if generation else ["repository"]
    assert beside(place) == left
    # A second look finds nothing to mend.
    actions.recover(place)
    assert served(place) == expected and beside(place) == left


def test_a_plain_directory_is_exchanged_for_the_link_in_one_step(tmp_path, monkeypatch):
    """Where the filesystem exchanges, the path never goes missing: the
    directory is never renamed on its own."""
    place = start(tmp_path, "directory")
    renamed = []
    real_rename = os.rename

    def rename(one, other):
        renamed.append((one, other))
        real_rename(one, other)
    monkeypatch.setattr(os, "rename", rename)
    system.swap_in(place)
    assert not [r for r in renamed if r[0] == place.path]
    assert served(place) == "after" and os.path.islink(place.path)


def test_older_tools_leftovers_are_served_whole(tmp_path):
    """An older version killed between its two renames: the path missing,
    the finished copy and the old one beside it."""
    place = system.place_of(str(tmp_path / "repository"))
    tree(place.old, "before")
    tree(place.new, "after")
    actions.recover(place)
    assert served(place) == "after"
    assert beside(place) == sorted([os.readlink(place.path), "repository"])


def test_an_operators_link_is_followed_and_kept(tmp_path):
    """The web server's root, a link of the operator's to the repository:
    the tool's own link is made where it leads, and theirs stays."""
    tree(str(tmp_path / "data/repository"), "before")
    os.symlink("data/repository", tmp_path / "www")
    place = system.place_of(str(tmp_path / "www"))
    assert place.path == str(tmp_path / "data/repository")
    tree(place.new, "after")
    system.swap_in(place)
    assert os.readlink(tmp_path / "www") == "data/repository"
    assert served(system.place_of(str(tmp_path / "www"))) == "after"
    # Named again, through either link, it is the same place.
    assert system.place_of(str(tmp_path / "www")).path == place.path
    assert system.place_of(str(tmp_path / "data/repository")).path == place.path
