"""The verbs that read or change the repository: each works on a copy,
through the thin layer, and asks the pure modules what to do."""
import glob
import os
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from . import gate, history, peer, peer_files, repository, system, versions
from .errors import Interrupted, Refusal
from .repository import AGENT, KEYRING_NAME, KEYRING_PACKAGE, Held


@dataclass
class Settings:
    directory: str
    keys: list[str]
    prometheus: str
    wanted_rings: list[str]  # from QUORVELLA_RINGS: what the caller expects
    project: str             # the source tree, for build-pkg/
    # The other server of a pair, when the repository is the one setup
    # serves: every change goes to it too.
    peer: str = ""
    address: str = ""        # this server's, which the peer lets send
    # What a change could not send to the peer, said once the verb is done.
    unsent: list[str] = field(default_factory=list)
    # How long to wait for another command's lock (--wait).
    wait: float = system.DEFAULT_WAIT


@dataclass
class Repo:
    base: str
    rings: list[str]
    keys: list[str]
    scratch: str
    held: dict[str, Held] = field(default_factory=dict)
    old_rings: list[str] = field(default_factory=list)  # before this run
    # What the work did, said once the change is in place: never before.
    said: list[str] = field(default_factory=list)


@dataclass
class Outcome:
    changed: bool  # the repository is the one the run built
    repo: Repo     # what it holds (or would hold, when nothing changed)


# --- opening -----------------------------------------------------------------

def check_repository(path: str) -> None:
    """Only init makes a repository: a mistyped path must not silently
    become a new, empty one, nor a file be replaced by one."""
    if os.path.isfile(path):
        raise Refusal(f"{path} is a file, not a repository: name the repository's directory with --dir")
    if not os.path.exists(path):
        raise Refusal(f"no repository at {path}: make one with quorvella-fleet init, or name it with --dir")
    if not (os.path.isfile(os.path.join(path, "conf/distributions")) and os.path.isdir(os.path.join(path, "db"))):
        raise Refusal(f"{path} holds no repository (no conf/distributions and db/): "
                      "make one with quorvella-fleet init, or name it with --dir")


def leftovers(place: system.Place) -> repository.Leftovers:
    current = system.served_generation(place)
    if current:
        served = "link"
    elif os.path.isdir(place.path) and not os.path.islink(place.path):
        served = "directory"
    else:
        served = "missing"
    link, link_to = "", ""
    if os.path.islink(place.link):
        link, link_to = "link", repository.generation_of(place.name, os.readlink(place.link))
    elif os.path.lexists(place.link):
        link = "directory"
    return repository.Leftovers(served, current, system.generations(place), os.path.lexists(place.new),
                                os.path.lexists(place.old), link, link_to)


def recover(place: system.Place) -> None:
    """Called under the lock: what a killed run left is finished or undone."""
    decided = repository.recovery(leftovers(place))
    named = {"new": place.new, "old": place.old, "link": place.link}
    with system.interrupts_held():
        if decided.put:
            if os.path.lexists(place.path) and not os.path.islink(place.path):
                raise Refusal(f"{place.path} is neither a repository nor a link to one: move it away")
            tree = system.generation_path(place, decided.put)
            if decided.put in named:
                # An older tool's tree: made a generation first.
                tree = system.generation_path(place, repository.next_generation(system.generations(place)))
                os.rename(named[decided.put], tree)
            system.remove_tree(place.link)
            os.symlink(os.path.basename(tree), place.link)
            os.rename(place.link, place.path)
        for name in decided.remove:
            system.remove_tree(named.get(name) or system.generation_path(place, name))
    if decided.said:
        system.say(f"{decided.said} ({place.path})")


def inspect(place: system.Place, wait: float = system.DEFAULT_WAIT) -> None:
    """For the verbs that only read: mend what a killed run left, unless a
    run is working now."""
    if repository.recovery(leftovers(place)).said:
        fd = system.lock(place, wait)
        try:
            recover(place)
        finally:
            os.close(fd)
    check_repository(place.path)


def stored_rings(base: str) -> list[str]:
    text = system.read_text(os.path.join(base, "conf/rings")).split()
    return text or list(repository.DEFAULT_RINGS)


def rings_of(base: str, settings: Settings) -> list[str]:
    rings = stored_rings(base)
    if settings.wanted_rings and settings.wanted_rings != rings:
        raise Refusal(f"{base} has the rings {' '.join(rings)}, not {' '.join(settings.wanted_rings)}: "
                      "change them with quorvella-fleet rings RING...")
    return rings


def read_held(repo: Repo) -> None:
    """Read once after every change: a listing that fails stops the run,
    never reads as an empty ring."""
    repo.held = {ring: repository.parse_listing(system.reprepro(repo.base, "list", ring, what=f"reprepro could not list {ring}"))
                 for ring in repo.rings}


def check_keys(keys: list[str]) -> list[str]:
    if not keys:
        raise Refusal("no signing key: set QUORVELLA_SIGNING_KEY to its fingerprint (and GNUPGHOME to its keyring), or give --key")
    for key in keys:
        if len(key) != 40 or any(c not in "0123456789abcdefABCDEF" for c in key):
            raise Refusal(f"signing key '{key}' is not a full fingerprint (40 hexadecimal digits): a short id may name another key")
        system.check_key(key)
    return keys


# --- changing, on a copy ------------------------------------------------------

def change(settings: Settings, work: Callable[[Repo], None], rings: Optional[list[str]] = None,
           making: bool = False, reorder: bool = False, always: bool = False, dry_run: bool = False) -> Outcome:
    """Runs WORK on a copy of the repository, then swaps the copy in whole.
    A refusal, or a kill at any point, leaves the repository as it was or
    as the finished copy made it, never empty. A copy that differs in
    nothing (unless ALWAYS: signing again is a change by itself), or a dry
    run, is dropped: the repository, its signatures and the peer's stay."""
    place = system.place_of(settings.directory)
    keys = check_keys(settings.keys)
    fd = system.lock(place, settings.wait)
    made_copy = swapped = False
    try:
        recover(place)
        if making:
            check_free_for_init(place.path)
        else:
            check_repository(place.path)
            rings = rings or rings_of(place.path, settings)
        system.step("locked")
        made_copy = True
        if os.path.isdir(place.path):
            system.copy_repository(place.path, place.new)
        else:
            os.mkdir(place.new, 0o755)
        system.step("copied")
        with tempfile.TemporaryDirectory(prefix="quorvella-fleet.") as scratch:
            old_rings = [] if making else stored_rings(place.new)
            before = None if making else state_of(place.new, old_rings, scratch)
            repo = Repo(place.new, list(rings or []), keys, scratch, old_rings=old_rings)
            prepare(repo, before, reorder)
            work(repo)
            publish_keyring(repo, always=False)
            # Every step that changes a ring reads what it holds again.
            said = repository.differences(before, state_of(repo.base, repo.rings, scratch, repo.held)) if before else ["made"]
            if dry_run:
                say_dry_run(said)
                return Outcome(False, repo)
            if not said and not always:
                return Outcome(False, repo)
            finish(repo)
        system.step("built")
        # An interrupt waits for the swap, and then knows it was made.
        with system.interrupts_held():
            system.swap_in(place)
            made_copy, swapped = False, True
        system.step("done")
        for line in repo.said:
            print(line, flush=True)
        # Still under the lock: the peer gets the changes in the order
        # they were made here.
        send_to_peer(place, settings)
        return Outcome(True, repo)
    except Interrupted as interrupted:
        interrupted.outcome = f"the repository {place.path} is {'as changed' if swapped else 'as it was'}"
        if swapped and settings.peer:
            interrupted.outcome += f" (the peer {settings.peer} may not have it: {peer_files.SYNC_COMMAND})"
        raise
    finally:
        if made_copy:
            system.remove_unfinished(place.new)
        os.close(fd)


def say_dry_run(said: list[str]) -> None:
    if not said:
        system.say("dry run: nothing would change")
        return
    system.say("dry run, nothing changed; the change would be:")
    for line in said:
        print(f"  {line}")


def state_of(base: str, rings: list[str], scratch: str, held: Optional[dict[str, Held]] = None) -> repository.State:
    found = Repo(base, rings, [], scratch, dict(held or {}))
    if held is None:
        read_held(found)
    try:
        with open(os.path.join(base, KEYRING_NAME), "rb") as f:
            keyring = f.read()
    except FileNotFoundError:
        keyring = b""
    return repository.State(rings, repository.keys_of_distributions(system.read_text(os.path.join(base, "conf/distributions"))),
                            found.held, system.read_text(os.path.join(base, "conf/history")), keyring)


def tell(repo: Repo, text: str) -> None:
    """A line of what the work did, said once the change is in place."""
    repo.said.append(f"quorvella-fleet: {text}")


def send_to_peer(place: system.Place, settings: Settings) -> None:
    """The repository, whole, to the peer; a failure is kept to be said
    once the verb has said what it did here. No peer: nothing to do."""
    if not settings.peer:
        return
    failed = peer.send(place.path, settings.peer, settings.address)
    if failed:
        settings.unsent.append(peer_files.unsent(settings.peer, place.path, failed))
    else:
        system.say(f"the peer {settings.peer} serves the same repository")


def check_free_for_init(path: str) -> None:
    if os.path.isfile(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        raise Refusal(f"{path} is a file: init makes a repository in a new or an empty directory")
    if os.path.isdir(path):
        if os.path.isdir(os.path.join(path, "db")):
            raise Refusal(f"{path} holds a repository already: quorvella-fleet list shows what")
        if os.listdir(path):
            raise Refusal(f"{path} is a directory with files in it: init makes a repository in a new or an empty directory")


def prepare(repo: Repo, before: Optional[repository.State], reorder: bool) -> None:
    """The configuration and keyring written anew from the rings and keys
    named now; a ring dropped goes from reprepro's database too."""
    dropped = []
    if before and before.rings != repo.rings:
        dropped = repository.check_rings_change(before.rings, repo.rings, before.held, reorder).dropped
    os.makedirs(os.path.join(repo.base, "conf"), exist_ok=True)
    system.write_whole(os.path.join(repo.base, "conf/distributions"),
                       repository.distributions(repo.rings, repo.keys).encode())
    system.write_whole(os.path.join(repo.base, "conf/rings"), (" ".join(repo.rings) + "\n").encode())
    if dropped:
        # The keyring package is all an empty ring holds; reprepro keeps a
        # vanished ring's database until told to drop it.
        system.reprepro(repo.base, "--delete", "clearvanished", what="reprepro could not drop " + " ".join(dropped))
        for ring in dropped:
            system.remove_tree(os.path.join(repo.base, "dists", ring))
    system.write_whole(os.path.join(repo.base, KEYRING_NAME), system.export_keys(repo.keys))
    if before and before.rings == repo.rings:
        repo.held = {ring: dict(held) for ring, held in before.held.items()}
    elif os.path.isdir(os.path.join(repo.base, "db")):
        read_held(repo)
    else:
        repo.held = {ring: {} for ring in repo.rings}
    # A repository from before the history was kept: what each ring holds
    # now is a version it can come back to.
    for ring in repo.rings:
        note(repo, ring, "found")


def finish(repo: Repo) -> None:
    """Every ring signed again with the keys named now, carrying the newest
    keyring package (publish_keyring, before), and the versions Prometheus
    reads."""
    system.reprepro(repo.base, "export", what="reprepro could not write and sign the indexes")
    for ring in repo.rings:
        add_by_hash(repo, ring)
    # What each ring holds is as read after the last change: an export
    # changes no ring.
    versions_now = {ring: repository.ring_version(repo.held[ring]) for ring in repo.rings}
    text = repository.ring_versions_prom(repo.rings, versions_now, published_versions(repo.base))
    system.write_whole(os.path.join(repo.base, repository.RING_VERSIONS_NAME), text.encode())
    # Written by earlier tools and copied by hand; gone so that nobody
    # copies a file nothing keeps current.
    system.remove_tree(os.path.join(repo.base, "quorvella-target-versions.yml"))


def add_by_hash(repo: Repo, ring: str) -> None:
    """Every index file the ring's Release names, also under its hash, the
    ones it named lately kept a while; the Release told so and signed
    again. A ring whose Release is unchanged is left as it is."""
    dists = os.path.join(repo.base, "dists", ring)
    release_path = os.path.join(dists, "Release")
    release = system.read_text(release_path)
    now = time.time()
    named: dict[str, set[str]] = {}
    for digest, path in repository.release_indexes(release):
        source = os.path.join(dists, path)
        if not os.path.isfile(source):
            continue
        directory = os.path.join(os.path.dirname(source), "by-hash", repository.BY_HASH_TYPE)
        os.makedirs(directory, exist_ok=True)
        target = os.path.join(directory, digest)
        if not os.path.isfile(target):
            with open(source, "rb") as f:
                system.write_whole(target, f.read())
        os.utime(target, (now, now))
        named.setdefault(directory, set()).add(digest)
    for directory, digests in named.items():
        found = {name: os.stat(os.path.join(directory, name)).st_mtime for name in os.listdir(directory)}
        for name in repository.by_hash_to_remove(found, digests, now):
            os.unlink(os.path.join(directory, name))
    marked = repository.with_by_hash(release)
    if marked != release:
        system.write_whole(release_path, marked.encode())
        system.sign_release(repo.keys, release_path)


def published_versions(base: str) -> list[str]:
    debs = glob.glob(os.path.join(base, "pool", "*", "*", AGENT, f"{AGENT}_*.deb"))
    return [system.deb_fields(deb).get("Version", "") for deb in debs]


def note(repo: Repo, ring: str, how: str) -> None:
    path = os.path.join(repo.base, "conf/history")
    entries = history.parse(system.read_text(path))
    version = repository.ring_version(repo.held.get(ring, {}))
    if history.needs_entry(entries, ring, version):
        entry = history.Entry(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), ring, version, how)
        with open(path, "a", encoding="utf-8") as f:
            f.write(entry.line() + "\n")


def include(repo: Repo, ring: str, debs: list[str]) -> None:
    system.reprepro(repo.base, "includedeb", ring, *debs, what=f"reprepro refused the packages for {ring}")
    # The other rings are as they were.
    repo.held[ring] = repository.parse_listing(system.reprepro(repo.base, "list", ring, what=f"reprepro could not list {ring}"))


# --- the keyring package --------------------------------------------------------

def keyring_debs(base: str) -> list[tuple[str, str]]:
    """(version, path) of every keyring package in the pool, oldest first."""
    found = {}
    for deb in glob.glob(os.path.join(base, "pool", "*", "*", KEYRING_PACKAGE, f"{KEYRING_PACKAGE}_*_all.deb")):
        found[os.path.basename(deb).split("_")[1]] = deb
    return [(v, found[v]) for v in versions.ordered(list(found))]


def publish_keyring(repo: Repo, always: bool) -> None:
    """A new keyring package when the keys named differ from those the
    newest one carries (or when asked); then every ring gets the newest.
    Into every ring at once: a key is no release to try on canary first."""
    debs = keyring_debs(repo.base)
    with open(os.path.join(repo.base, KEYRING_NAME), "rb") as f:
        exported = f.read()
    if always or not debs or system.keyring_in_deb(debs[-1][1], KEYRING_NAME) != exported:
        version = time.strftime("%Y.%m.%d.%H%M%S", time.gmtime())
        # Two in one second would share a version with other bytes.
        while version in dict(debs):
            time.sleep(1)
            version = time.strftime("%Y.%m.%d.%H%M%S", time.gmtime())
        built = system.build_keyring_deb(os.path.join(repo.base, KEYRING_NAME), version,
                                         tempfile.mkdtemp(dir=repo.scratch), KEYRING_PACKAGE, KEYRING_NAME)
        newest = (version, built)
    else:
        newest = debs[-1]
    lacking = repository.rings_lacking_keyring(repo.rings, repo.held, newest[0])
    if lacking:
        # reprepro includes from outside its pool only.
        outside = os.path.join(tempfile.mkdtemp(dir=repo.scratch), os.path.basename(newest[1]))
        shutil.copyfile(newest[1], outside)
        for ring in lacking:
            tell(repo, f"{KEYRING_PACKAGE} {newest[0]} (all) into {ring}")
            include(repo, ring, [outside])
