"""The tool itself on a real reprepro repository, a throwaway key and
stand-in packages: what a change refuses, what it leaves alone, and what a
dry run says. One repository is made for the module; each case works on a
copy of it."""
import hashlib
import os
import shutil
import subprocess

import pytest

from scratch_repo import throwaway_key

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
FLEET = os.path.join(PROJECT, "deploy", "quorvella-fleet")
ARCHES = ("amd64", "arm64", "armhf")

missing = [tool for tool in ("reprepro", "gpg", "gpgv", "dpkg-deb") if not shutil.which(tool)]
if missing:
    pytest.skip(f"{' '.join(missing)} missing (scripts/install-deps fleet)", allow_module_level=True)


def stand_in(into, version, arch):
    stage = os.path.join(into, f"stage-{version}-{arch}")
    os.makedirs(os.path.join(stage, "DEBIAN"))
    with open(os.path.join(stage, "DEBIAN", "control"), "w", encoding="utf-8") as f:
        f.write(f"Package: quorvellaagent\nVersion: {version}\nArchitecture: {arch}\nSection: admin\n"
                "Priority: optional\nMaintainer: Fleet test <fleet@quorvella.invalid>\nDescription: stand-in\n")
    deb = os.path.join(into, f"quorvellaagent_{version}_{arch}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", stage, deb], check=True, capture_output=True)
    return deb


class World:
    def __init__(self, base):
        self.base = base
        self.home = os.path.join(base, "gnupg")
        # Made first: it has expired by the time a case uses it.
        self.expired_home = os.path.join(base, "gnupg-expired")
        self.expired_key = throwaway_key(self.expired_home, "expired", "seconds=1")
        self.key = throwaway_key(self.home, "operator")
        self.other_key = throwaway_key(self.home, "successor")
        self.debs = {(v, a): stand_in(base, v, a) for v in ("1.1", "1.2", "1.3") for a in ARCHES}
        self.repo = os.path.join(base, "repo")

    def run(self, *args, repo=None, key=None, env=None):
        environment = {**os.environ, "GNUPGHOME": self.home, "QUORVELLA_SIGNING_KEY": key or self.key,
                       "QUORVELLA_REPO_DIR": repo or self.repo, **(env or {})}
        for name in ("QUORVELLA_RINGS", "QUORVELLA_PROMETHEUS", "QUORVELLA_FLEET_KILL_AT"):
            environment.pop(name, None)
        return subprocess.run([FLEET, *args], env=environment, capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def ok(self, *args, **kw):
        done = self.run(*args, **kw)
        assert done.returncode == 0, f"{args}: {done.stdout}{done.stderr}"
        return done.stdout

    def refused(self, words, *args, **kw):
        done = self.run(*args, **kw)
        assert done.returncode == 1, f"{args} exited {done.returncode}: {done.stdout}{done.stderr}"
        assert words in done.stderr and done.stderr.count("\n") == 1, done.stderr
        return done

    def all_of(self, version):
        return [self.debs[(version, a)] for a in ARCHES]


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """canary on 1.2, stable on 1.1, spare empty."""
    made = World(str(tmp_path_factory.mktemp("fleet")))
    made.ok("init", "canary", "stable", "spare")
    made.ok("publish", *made.all_of("1.1"))
    made.ok("promote", "1.1", "stable", "--override", "the first release")
    made.ok("publish", *made.all_of("1.2"))
    yield made
    # The agents gpg started for the keys' homes end with the module.
    for home in (made.home, made.expired_home):
        subprocess.run(["gpgconf", "--kill", "all"], env={**os.environ, "GNUPGHOME": home}, capture_output=True)


@pytest.fixture
def repo(world, tmp_path):
    """A copy of the module's repository."""
    path = str(tmp_path / "repo")
    shutil.copytree(world.repo, path, symlinks=True)
    return path


def tree(path):
    """Every file of the repository, with its bytes, and the directory's
    own identity: a swap would give it another inode."""
    found = {}
    for top, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), path)] = hashlib.sha256(f.read()).hexdigest()
    return os.stat(path).st_ino, found


def agents(path, ring):
    held = {}
    for arch in ARCHES:
        with open(os.path.join(path, "dists", ring, "main", f"binary-{arch}", "Packages"), encoding="utf-8") as f:
            stanzas = [s for s in f.read().split("\n\n") if "Package: quorvellaagent\n" in s]
        held[arch] = next((line.split()[1] for s in stanzas for line in s.splitlines() if line.startswith("Version:")), "")
    return held


def signers(path, ring, keyring_home):
    done = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--verify", os.path.join(path, "dists", ring, "InRelease")],
                          env={**os.environ, "GNUPGHOME": keyring_home}, capture_output=True, text=True)
    return sorted(line.split()[-1] for line in done.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG"))


# --- the rings' order ------------------------------------------------------------------

def test_a_reorder_of_rings_that_hold_the_agent_takes_reorder(world, repo):
    before = tree(repo)
    world.refused("with stable canary spare, stable would take the next publish, ungated; give --reorder",
                  "rings", "stable", "canary", "spare", repo=repo)
    assert tree(repo) == before
    said = world.ok("rings", "stable", "canary", "spare", "--reorder", repo=repo)
    assert "quorvella-fleet: the first ring is now stable (it holds 1.1): the next publish goes into it\n" in said
    assert world.ok("rings", repo=repo) == "stable canary spare\n"


# --- one version for every architecture ---------------------------------------------------

def test_a_release_for_some_architectures_only_is_refused(world, repo):
    before = tree(repo)
    world.refused("canary holds quorvellaagent 1.2 for arm64 armhf: publish 1.3 for arm64 armhf too",
                  "publish", world.debs[("1.3", "amd64")], repo=repo)
    assert tree(repo) == before


def test_a_ring_that_holds_none_takes_fewer_architectures(world, repo):
    world.ok("publish", "--ring", "spare", world.debs[("1.1", "amd64")], repo=repo)
    assert agents(repo, "spare") == {"amd64": "1.1", "arm64": "", "armhf": ""}
    with open(os.path.join(repo, "ring-versions.prom"), encoding="utf-8") as f:
        assert 'quorvella_ring_version_info{ring="spare",version="1.1"} 1' in f.read()


# --- nothing to change: nothing changed ---------------------------------------------------

def test_the_same_files_again_change_nothing(world, repo):
    before = tree(repo)
    said = world.ok("publish", *world.all_of("1.2"), repo=repo)
    assert said == "quorvella-fleet: canary holds quorvellaagent 1.2 already: nothing changed\n"
    assert tree(repo) == before   # not re-signed, not swapped
    said = world.ok("rollback", "stable", "1.1", repo=repo)
    assert said == "quorvella-fleet: stable holds 1.1 already: nothing changed\n"
    assert tree(repo) == before


def test_nothing_to_change_sends_nothing_to_the_peer(world, repo, monkeypatch):
    from quorvella_fleet import actions, peer, verbs
    sent = []
    monkeypatch.setattr(peer, "send", lambda path, to, address: sent.append(to) or [])
    monkeypatch.setenv("GNUPGHOME", world.home)
    settings = actions.Settings(repo, [world.key], "", [], PROJECT, peer="192.0.2.2", address="192.0.2.1")
    verbs.publish(settings, "", world.all_of("1.2"))
    assert sent == []
    verbs.publish(settings, "", world.all_of("1.3"))
    assert sent == ["192.0.2.2"]


# --- dry runs ------------------------------------------------------------------------------

@pytest.mark.parametrize("args, lines", [
    (["publish", "1.3"], [f"canary|main|{a}: quorvellaagent 1.2 -> 1.3" for a in ARCHES]),
    (["rings", "canary", "early", "stable", "spare"],
     ["the rings: canary stable spare -> canary early stable spare"]
     + [f"early|main|{a}: quorvella-archive-keyring (none) -> " for a in ARCHES]),
    (["rings", "stable", "canary", "spare", "--reorder"], ["the rings: canary stable spare -> stable canary spare"]),
    (["promote", "1.2", "--override", "trying"], [f"stable|main|{a}: quorvellaagent 1.1 -> 1.2" for a in ARCHES]),
    (["rollback", "canary"], [f"canary|main|{a}: quorvellaagent 1.2 -> 1.1" for a in ARCHES]),
])
def test_a_dry_run_says_what_would_change_and_changes_nothing(world, repo, args, lines):
    if args[0] == "publish":
        args = ["publish", *world.all_of(args[1])]
    before = tree(repo)
    said = world.ok(*args, "--dry-run", repo=repo)
    assert tree(repo) == before
    assert not [name for name in os.listdir(os.path.dirname(repo)) if name.startswith(".repo.") and name != ".repo.lock"]
    assert "quorvella-fleet: dry run, nothing changed; the change would be:\n" in said
    for line in lines:
        assert any(got.startswith("  " + line) for got in said.splitlines()), f"{line!r} not in {said}"
    for claim in ("into canary", "the rings are", "now holds", "is back on", "the first ring is now"):
        assert claim not in said


def test_a_dry_run_of_promote_still_asks_the_gate(world, repo):
    world.refused("no Prometheus to ask whether canary is healthy", "promote", "1.2", "--dry-run", repo=repo)


# --- keys ------------------------------------------------------------------------------------

def test_a_key_named_by_option_replaces_the_variables(world, repo):
    world.ok("sign", "--key", world.other_key, repo=repo, key=world.key)
    assert signers(repo, "canary", world.home) == [world.other_key]


def test_an_expired_key_is_named_as_expired(world, repo):
    before = tree(repo)
    world.refused(f"the key {world.expired_key} expired on", "sign", repo=repo, key=world.expired_key,
                  env={"GNUPGHOME": world.expired_home})
    assert tree(repo) == before


# --- where the repository is by default ---------------------------------------------------------

def test_an_installed_copy_never_defaults_to_usr_share(tmp_path):
    from quorvella_fleet import server
    if server.is_set_up():
        pytest.skip("this host is set up as the fleet's server: its repository is the default")
    # As the package installs it: /usr/share/quorvella-fleet/{quorvella-fleet,quorvella_fleet/}
    installed = tmp_path / "usr" / "share" / "quorvella-fleet"
    os.makedirs(installed)
    shutil.copy(FLEET, installed)
    shutil.copytree(os.path.join(PROJECT, "deploy", "quorvella_fleet"), installed / "quorvella_fleet",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env = {k: v for k, v in os.environ.items() if k != "QUORVELLA_REPO_DIR"}
    done = subprocess.run([str(installed / "quorvella-fleet"), "list"], env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert "/var/lib/quorvella-fleet/repository" in done.stderr and "--dir" in done.stderr, done.stderr
    assert "build-repo" not in done.stderr
