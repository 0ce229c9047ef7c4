import base64
import io
import os
import re
import shutil
import signal
import subprocess
import tarfile
from dataclasses import dataclass, field

import pytest

from quorvella_fleet import actions, cli, history, pair_verbs, peer, peer_files, received, repository, server, system, verbs
from quorvella_fleet.errors import Refusal
from quorvella_fleet.peer_files import PeerKey


def ed25519(seed: int) -> str:
    blob = len(b"ssh-ed25519").to_bytes(4, "big") + b"ssh-ed25519" + (32).to_bytes(4, "big") + bytes([seed]) * 32
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


def rsa_named_ed25519() -> str:
    blob = len(b"ssh-rsa").to_bytes(4, "big") + b"ssh-rsa" + b"\0" * 40
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


A_CLIENT, A_HOST, B_CLIENT = ed25519(1), ed25519(2), ed25519(3)


# --- what a peer takes from the stream, member by member ------------------------------

AGENT_DEB = "pool/main/q/quorvellaagent/quorvellaagent_1.1~rc1+b2_amd64.deb"
MIB = 1 << 20


@pytest.mark.parametrize("name, kind, mode, size, refused", [
    # What a change here writes: taken.
    (".", tarfile.DIRTYPE, 0o755, 0, ""),
    ("./dists/canary/InRelease", tarfile.REGTYPE, 0o644, 3000, ""),
    ("dists/canary/main/binary-armhf/Packages.gz", tarfile.REGTYPE, 0o644, 400, ""),
    ("dists/canary/main/binary-armhf", tarfile.DIRTYPE, 0o755, 0, ""),
    (AGENT_DEB, tarfile.AREGTYPE, 0o644, 5 * MIB, ""),
    ("pool/main/q/quorvella-fleet/quorvella-fleet_1.1_all.deb", tarfile.REGTYPE, 0o644, MIB, ""),
    # The server's package is built from the agent's source: reprepro files
    # it under the source's name.
    ("pool/main/q/quorvellaagent/quorvella-fleet_1.1_all.deb", tarfile.REGTYPE, 0o644, MIB, ""),
    ("pool/main/q/quorvella-archive-keyring/quorvella-archive-keyring_2026.12.18.105231_all.deb",
     tarfile.REGTYPE, 0o644, 1104, ""),
    ("pool/main/q/quorvellaagent/quorvellaagent_1.1..2_arm64.deb", tarfile.REGTYPE, 0o644, 1, ""),
    ("conf", tarfile.DIRTYPE, 0o755, 0, ""),
    ("conf/distributions", tarfile.REGTYPE, 0o644, 500, ""),   # its name; its bytes are made here
    ("conf/rings", tarfile.REGTYPE, 0o644, 14, ""),
    ("conf/history", tarfile.REGTYPE, 0o644, 4000, ""),
    ("db/packages.db", tarfile.REGTYPE, 0o644, 57344, ""),
    ("db/version", tarfile.REGTYPE, 0o644, 31, ""),
    ("quorvella-archive-keyring.gpg", tarfile.REGTYPE, 0o644, 226, ""),
    ("ring-versions.prom", tarfile.REGTYPE, 0o644, 500, ""),
    # reprepro's configuration: each file it reads, and a hook beside them.
    ("conf/options", tarfile.REGTYPE, 0o644, 20, "conf/options: reprepro's configuration"),
    ("conf/incoming", tarfile.REGTYPE, 0o644, 20, "conf/incoming: reprepro's configuration"),
    ("conf/updates", tarfile.REGTYPE, 0o644, 20, "conf/updates: reprepro's configuration"),
    ("conf/pulls", tarfile.REGTYPE, 0o644, 20, "conf/pulls: reprepro's configuration"),
    ("conf/uploaders", tarfile.REGTYPE, 0o644, 20, "conf/uploaders: reprepro's configuration"),
    ("conf/evil.sh", tarfile.REGTYPE, 0o644, 20, "conf/evil.sh: reprepro's configuration"),
    ("conf/hooks", tarfile.DIRTYPE, 0o755, 0, "conf/hooks: reprepro's configuration"),
    ("db/endhook.sh", tarfile.REGTYPE, 0o644, 20, "db/endhook.sh: reprepro's configuration"),
    ("db/lockfile", tarfile.REGTYPE, 0o644, 0, "db/lockfile: reprepro's configuration"),
    # Not a file of this repository, though close to one.
    (".htaccess", tarfile.REGTYPE, 0o644, 20, ".htaccess is not part of the repository"),
    ("ring-versions.prom\n", tarfile.REGTYPE, 0o644, 20, "is not part of the repository"),
    ("dists/..canary/InRelease", tarfile.REGTYPE, 0o644, 20, "is not part of the repository"),
    ("dists/Canary/InRelease", tarfile.REGTYPE, 0o644, 20, "is not part of the repository"),
    ("dists/canary/main/binary-i386/Packages", tarfile.REGTYPE, 0o644, 20, "is not part of the repository"),
    ("dists/canary/main/binary-amd64/Packages.sh", tarfile.REGTYPE, 0o644, 20, "is not part of the repository"),
    ("pool/main/q/someone-elses/someone-elses_1.0_amd64.deb", tarfile.REGTYPE, 0o644, 20, "is not part of"),
    ("pool/main/q/quorvellaagent/postinst", tarfile.REGTYPE, 0o644, 20, "is not part of"),
    ("cgi-bin", tarfile.DIRTYPE, 0o755, 0, "cgi-bin is not part of the repository"),
    # The index files by their hashes, as apt asks for them: those names only.
    ("dists/canary/main/binary-amd64/by-hash/SHA256/" + "0a" * 32, tarfile.REGTYPE, 0o644, 20, ""),
    ("dists/canary/main/binary-amd64/by-hash/SHA256", tarfile.DIRTYPE, 0o755, 0, ""),
    ("dists/canary/main/binary-amd64/by-hash/SHA256/" + "0A" * 32, tarfile.REGTYPE, 0o644, 20, "is not part of"),
    ("dists/canary/main/binary-amd64/by-hash/SHA256/evil.sh", tarfile.REGTYPE, 0o644, 20, "is not part of"),
    ("dists/canary/main/binary-amd64/by-hash/MD5Sum/" + "0a" * 16, tarfile.REGTYPE, 0o644, 20, "is not part of"),
    ("dists/canary/by-hash/SHA256/" + "0a" * 32, tarfile.REGTYPE, 0o644, 20, "is not part of"),
    # Nothing executable, nothing set-id, nothing huge.
    ("dists/canary/Release", tarfile.REGTYPE, 0o755, 20, "is executable or set-id (mode 0755)"),
    (AGENT_DEB, tarfile.REGTYPE, 0o645, 20, "is executable or set-id (mode 0645)"),
    (AGENT_DEB, tarfile.REGTYPE, 0o4644, 20, "is executable or set-id (mode 4644)"),
    (AGENT_DEB, tarfile.REGTYPE, 0o644, 256 * MIB, ""),
    (AGENT_DEB, tarfile.REGTYPE, 0o644, 256 * MIB + 1, "is 256 MiB, more than the 256 MiB it may be"),
    ("db/packages.db", tarfile.REGTYPE, 0o644, 1 << 40, "more than the 256 MiB"),
    ("conf/history", tarfile.REGTYPE, 0o644, 16 * MIB + 1, "more than the 16 MiB it may be"),
    # Kinds and places.
    ("../etc/cron.d/x", tarfile.REGTYPE, 0o644, 1, "names a place above the repository"),
    ("dists/../../x", tarfile.REGTYPE, 0o644, 1, "names a place above the repository"),
    ("/etc/passwd", tarfile.REGTYPE, 0o644, 1, "is an absolute name"),
    ("dists/stable", tarfile.SYMTYPE, 0o777, 0, "is a symbolic link"),
    (AGENT_DEB, tarfile.LNKTYPE, 0o644, 0, "is a hard link"),
    ("dev/sda", tarfile.BLKTYPE, 0o644, 0, "is a block device"),
    ("dev/null", tarfile.CHRTYPE, 0o644, 0, "is a character device"),
    ("fifo", tarfile.FIFOTYPE, 0o644, 0, "is a FIFO"),
    ("sparse", tarfile.GNUTYPE_SPARSE, 0o644, 0, "not a file nor a directory"),
    ("", tarfile.REGTYPE, 0o644, 0, "without a name"),
])
def test_members(name, kind, mode, size, refused):
    problem = received.member_problem(name, kind, mode, size)
    assert (refused in problem and problem) if refused else problem == ""


@pytest.mark.parametrize("members, total, refused", [
    (1, 0, ""),
    (200_000, 16 << 30, ""),
    (200_001, 0, "more than 200000 members"),
    (10, (16 << 30) + 1, "more than 16 GiB in all"),
])
def test_the_stream_is_bounded(members, total, refused):
    problem = received.stream_problem(members, total)
    assert (refused in problem and problem) if refused else problem == ""


@pytest.mark.parametrize("kind, size, refused", [
    (tarfile.GNUTYPE_LONGNAME, 200, ""),
    (tarfile.GNUTYPE_LONGNAME, 64 << 10, ""),
    (tarfile.GNUTYPE_LONGNAME, (64 << 10) + 1, "a name or pax header of 65537 bytes"),
    (tarfile.XHDTYPE, 1 << 30, "a name or pax header of"),
    (tarfile.XGLTYPE, 1 << 30, "a name or pax header of"),
    (tarfile.GNUTYPE_SPARSE, 0, "x is a sparse file"),
    (tarfile.REGTYPE, 1 << 30, ""),   # a file's own size is member_problem's
])
def test_headers_read_before_their_member_are_bounded(kind, size, refused):
    problem = received.header_problem("x", kind, size)
    assert (refused in problem and problem) if refused else problem == ""


# --- what a peer takes from the stream, by what the files say -----------------------------

@pytest.mark.parametrize("text, rings, refused", [
    ("canary stable\n", ["canary", "stable"], ""),
    ("canary\n", ["canary"], ""),
    ("canary Stable\n", [], "conf/rings names 'Stable', which is not a ring name"),
    ("canary ../x\n", [], "names '../x'"),
    ("canary canary\n", [], "names a ring twice"),
    ("canary\nstable\n", [], "not one line of ring names"),
    ("canary stable", [], "not one line of ring names"),
    ("canary  stable\n", [], "not one line of ring names"),
    ("\n", [], "not one line of ring names"),
    ("", [], "not one line of ring names"),
])
def test_rings_file(text, rings, refused):
    got, problem = received.parse_rings(text)
    assert got == rings
    assert (refused in problem and problem) if refused else problem == ""


T = "2026-12-18T10:53:43Z"


@pytest.mark.parametrize("text, refused", [
    ("", ""),
    (f"{T} canary 1.0 publish\n{T} stable 1:1.0~rc1+b1 promote\n", ""),
    (f"{T} stable 1.0 promote (overridden: canary watched (by hand))\n{T} canary 0.9 found\n{T} canary 0.9 rollback\n", ""),
    (f"{T} canary 1.0 publish", "does not end with a whole line"),
    (f"{T} canary 1.0 publish\nendhook evil.sh\n", "line 2 is not a change of a ring"),
    (f"{T} canary 1.0 publish\n\n", "line 2 is not a change of a ring"),
    (f"{T} canary 1.0 installed\n", "line 1 is not a change of a ring"),
    (f"{T} canary 1.0 publish extra\n", "line 1 is not a change of a ring"),
    ("2026-12-18 canary 1.0 publish\n", "line 1 is not a change of a ring"),
    (f"{T} canary 1.0 promote (overridden: )\n", "line 1 is not a change of a ring"),
    (f"{T} canary 1.0 promote (overridden: \x1b]0;owned\x07)\n", "line 1 is not a change of a ring"),
    (f"{T} canary 1.0 promote (overridden: \x9b2J)\n", "line 1 is not a change of a ring"),
    (f"{T} canary 1.0 promote (overridden: café à 5 h)\n", ""),
    (f"{T} canary 1.0 publish\r\n", "line 1 is not a change of a ring"),
    (f"{T} Canary 1.0 publish\n", "line 1 names 'Canary', which is not a ring name"),
    (f"{T} canary v1.0 publish\n", "line 1 holds 'v1.0', which is not a version"),
])
def test_history_is_read_strictly(text, refused):
    problem = history.check(text)
    assert (refused in problem and problem) if refused else problem == ""


PROM = repository.ring_versions_prom(["canary", "stable"], {"canary": "1.1", "stable": "1.0"}, ["1.0", "1.1"])


@pytest.mark.parametrize("text, refused", [
    (PROM, ""),
    (repository.ring_versions_prom(["canary", "stable"], {}, []), ""),
    (PROM.replace('version="1.1"} 1', 'version="1.1\\"} 1 # "} 1'), "is not the file a change writes"),
    (PROM.replace("quorvella_version_rank{version=\"1.0\"} 1", "quorvella_version_rank{version=\"1.0\"} 3"),
     "is not the file a change writes"),
    (PROM + "evil_metric 1\n", "is not the file a change writes"),
    (PROM.replace('ring="stable"', 'ring="beta"'), "is not the file a change writes for the rings canary stable"),
    (PROM.rstrip("\n"), "is not the file a change writes"),
    ("", "is not the file a change writes"),
    ("<html>not found</html>\n", "is not the file a change writes"),
])
def test_ring_versions_must_be_what_a_change_writes(text, refused):
    problem = received.ring_versions_problem(text, ["canary", "stable"])
    assert (refused in problem and problem) if refused else problem == ""


WHOLE = ["conf/rings", "db/packages.db", "quorvella-archive-keyring.gpg", "ring-versions.prom",
         "dists/canary/InRelease", "dists/stable/main/binary-amd64/Packages", AGENT_DEB]


@pytest.mark.parametrize("taken, refused", [
    (WHOLE, ""),
    ([p for p in WHOLE if p != "conf/rings"], "no repository in it (no conf/rings)"),
    ([p for p in WHOLE if p != "db/packages.db"], "no repository in it (no db/packages.db)"),
    ([p for p in WHOLE if p != "quorvella-archive-keyring.gpg"], "no quorvella-archive-keyring.gpg"),
    (WHOLE + ["dists/beta/InRelease"], "dists/beta/InRelease is for the ring beta, which conf/rings does not name"),
])
def test_a_stream_is_a_whole_repository_of_its_rings(taken, refused):
    problem = received.tree_problem(taken, ["canary", "stable"])
    assert (refused in problem and problem) if refused else problem == ""


@pytest.mark.parametrize("fingerprints, keys, refused", [
    (["A" * 40], ["A" * 40], ""),
    (["B" * 40, "A" * 40], ["B" * 40, "A" * 40], ""),
    ([], [], "holds no key"),
    (["! /bin/sh -c evil"], [], "not 40 hexadecimal digits"),
    (["A" * 40 + "\n"], [], "not 40 hexadecimal digits"),
    (["A" * 39], [], "not 40 hexadecimal digits"),
])
def test_signing_keys_are_fingerprints_of_the_keyring(fingerprints, keys, refused):
    got, problem = received.signing_keys(fingerprints)
    assert got == keys
    assert (refused in problem and problem) if refused else problem == ""


def test_distributions_are_the_same_whatever_order_and_case_the_keys_came_in():
    assert repository.distributions(["canary"], ["b" * 40, "A" * 40]) == \
        repository.distributions(["canary"], ["A" * 40, "B" * 40])


# --- the stream unpacked ----------------------------------------------------------------------

def repository_tree(base):
    for path, data in (("conf/distributions", b"Codename: canary\n"), ("conf/rings", b"canary\n"),
                       ("db/packages.db", b"\0db"), ("dists/canary/InRelease", b"signed\n"),
                       ("pool/main/q/quorvellaagent/quorvellaagent_1.0_amd64.deb", b"deb" * 100000)):
        os.makedirs(os.path.dirname(os.path.join(base, path)), exist_ok=True)
        with open(os.path.join(base, path), "wb") as f:
            f.write(data)


def contents(base):
    found = {}
    for top, _, files in os.walk(base):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), base)] = f.read()
    return found


def modes(base):
    return {os.path.relpath(os.path.join(top, name), base): os.stat(os.path.join(top, name)).st_mode & 0o7777
            for top, dirs, files in os.walk(base) for name in files + dirs}


def test_a_repository_sent_is_taken_whole_a_file_linked_twice_as_two(tmp_path):
    source = tmp_path / "repo"
    repository_tree(str(source))
    # Two names of one file: tarfile's own add would make the second a link.
    os.link(source / "pool/main/q/quorvellaagent/quorvellaagent_1.0_amd64.deb",
            source / "pool/main/q/quorvellaagent/quorvellaagent_1.0_arm64.deb")
    # Written as nginx must read them, whatever the peer's modes.
    os.chmod(source / "conf/rings", 0o600)
    os.chmod(source / "dists/canary", 0o700)
    stream = io.BytesIO()
    peer.write_stream(str(source), stream)
    stream.seek(0)
    into = tmp_path / "new"
    into.mkdir()
    taken = peer.unpack(stream, str(into))
    assert sorted(taken) == sorted(contents(str(source)))
    # conf/distributions is named, never written from the stream.
    sent = contents(str(source))
    del sent["conf/distributions"]
    assert contents(str(into)) == sent
    assert set(modes(str(into)).values()) == {0o644, 0o755}


def test_a_link_in_the_repository_stops_the_send(tmp_path):
    source = tmp_path / "repo"
    repository_tree(str(source))
    os.symlink("canary", source / "dists/stable")
    with pytest.raises(Refusal, match="dists/stable is a link"):
        peer.write_stream(str(source), io.BytesIO())


def stream_of(*members):
    """A tar of (name, kind, data[, mode]) members; a member whose data is
    an int has a header claiming that size and no data at all."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data, *mode in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = mode[0] if mode else 0o644
            if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
                info.linkname = data.decode()
                tar.addfile(info)
            elif isinstance(data, int):
                info.size = data
                out.write(info.tobuf(tarfile.GNU_FORMAT))
                return out.getvalue()
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


GOOD = [("conf", tarfile.DIRTYPE, b""), ("conf/rings", tarfile.REGTYPE, b"canary\n")]


@pytest.mark.parametrize("bad, says", [
    (("conf/x", tarfile.SYMTYPE, b"/etc/shadow"), "is a symbolic link"),
    (("conf/y", tarfile.LNKTYPE, b"conf/rings"), "is a hard link"),
    (("../../outside", tarfile.REGTYPE, b"x"), "above the repository"),
    (("/tmp/outside", tarfile.REGTYPE, b"x"), "absolute name"),
    (("conf/null", tarfile.CHRTYPE, b""), "character device"),
    (("conf/rings", tarfile.REGTYPE, b"again"), "named twice"),
    (("conf/options", tarfile.REGTYPE, b"endhook evil.sh\n"), "conf/options: reprepro's configuration"),
    (("conf/evil.sh", tarfile.REGTYPE, b"#!/bin/sh\n", 0o755), "conf/evil.sh: reprepro's configuration"),
    (("dists/canary/Release", tarfile.REGTYPE, b"#!/bin/sh\n", 0o755), "dists/canary/Release is executable"),
    ((AGENT_DEB, tarfile.REGTYPE, (1 << 40)), f"{AGENT_DEB} is 1024 GiB, more than the 256 MiB"),
])
def test_a_stream_with_one_bad_member_is_refused_before_it_is_written(tmp_path, bad, says):
    into = tmp_path / "a" / "new"
    into.mkdir(parents=True)
    with pytest.raises(Refusal, match=re.escape(says)):
        peer.unpack(io.BytesIO(stream_of(*GOOD, bad)), str(into))
    assert not os.path.lexists(tmp_path / "outside") and not os.path.lexists("/tmp/outside")
    assert not os.path.lexists(into / bad[0]) or bad[0] == "conf/rings"


def test_a_huge_name_header_is_refused_before_it_is_read(tmp_path):
    # The stream ends after the header: reading the name it claims would
    # fail otherwise, as a stream cut short, after holding it all.
    with pytest.raises(Refusal, match="a name or pax header of 1073741824 bytes"):
        peer.unpack(io.BytesIO(stream_of(*GOOD, ("././@LongLink", tarfile.GNUTYPE_LONGNAME, 1 << 30))), str(tmp_path))


def test_the_whole_stream_is_bounded(tmp_path, monkeypatch):
    monkeypatch.setattr(received, "STREAM_LIMIT", 1000)
    members = GOOD + [(f"pool/main/q/quorvellaagent/quorvellaagent_1.{n}_amd64.deb", tarfile.REGTYPE, b"x" * 300)
                      for n in range(4)]
    with pytest.raises(Refusal, match="more than 1000 bytes in all"):
        peer.unpack(io.BytesIO(stream_of(*members)), str(tmp_path))
    monkeypatch.setattr(received, "STREAM_LIMIT", 16 << 30)
    monkeypatch.setattr(received, "MEMBER_COUNT_LIMIT", 5)
    (tmp_path / "again").mkdir()
    with pytest.raises(Refusal, match="more than 5 members"):
        peer.unpack(io.BytesIO(stream_of(*members)), str(tmp_path / "again"))


def test_a_stream_cut_short_is_refused(tmp_path):
    data = stream_of(*GOOD, (AGENT_DEB, tarfile.REGTYPE, b"x" * 100000))
    with pytest.raises(Refusal, match="not a whole tar stream"):
        peer.unpack(io.BytesIO(data[:len(data) // 2]), str(tmp_path))


# --- receive-repository on a real repository: swapped in whole, or not at all ------------

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FLEET = os.path.join(PROJECT, "deploy", "quorvella-fleet")
THROWAWAY_KEY = os.path.join(PROJECT, "tests", "fleet", "throwaway_key.sh")


def tool(env, *args, stream=None):
    return subprocess.run([FLEET, *args], input=stream if stream is not None else b"", env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, timeout=120)


def plain_env(**more):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVELLA_") and k != "GNUPGHOME"}
    env.update(more)
    return env


def stage_deb(work, version, arch):
    stage = work / f"stage-{arch}"
    (stage / "DEBIAN").mkdir(parents=True, exist_ok=True)
    (stage / "DEBIAN" / "control").write_text(
        f"Package: quorvellaagent\nVersion: {version}\nArchitecture: {arch}\nSection: admin\nPriority: optional\n"
        "Maintainer: Fleet test <fleet@quorvella.invalid>\nDescription: stand-in for the agent's package\n")
    deb = work / f"quorvellaagent_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(stage), str(deb)], check=True,
                   stdout=subprocess.DEVNULL)
    return str(deb)


@dataclass
class Made:
    before: str
    sent: str
    stream: bytes = field(repr=False)
    key: str
    # The receiving server's gpg home: no key of the sender's in it.
    receiver_home: str

    def receiver(self, **more):
        return plain_env(GNUPGHOME=self.receiver_home, **more)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A repository as init leaves it (before), and the one its peer sends
    after a publish (sent): made by the tool itself, with reprepro and a
    throwaway key."""
    missing = [t for t in ("reprepro", "gpg", "gpgv", "dpkg-deb") if not shutil.which(t)]
    if missing:
        pytest.skip(f"{' '.join(missing)} missing (scripts/install-deps fleet)")
    work = tmp_path_factory.mktemp("pair")
    home = work / "gnupg"
    key = subprocess.run(["bash", "-c", '. "$1" && throwaway_key "$2" operator', "-", THROWAWAY_KEY, str(home)],
                         stdout=subprocess.PIPE, text=True, check=False).stdout.strip()
    assert len(key) == 40, "no throwaway key"
    env = plain_env(GNUPGHOME=str(home), QUORVELLA_SIGNING_KEY=key)
    receiver_home = work / "receiver-gnupg"
    receiver_home.mkdir(mode=0o700)
    try:
        before, sent = work / "before", work / "sent"
        done = tool(env, "--dir", str(before), "init")
        assert done.returncode == 0, done.stderr
        shutil.copytree(before, sent)
        done = tool(env, "--dir", str(sent), "publish", *[stage_deb(work, "1.0", a) for a in repository.ARCHITECTURES])
        assert done.returncode == 0, done.stderr
        stream = io.BytesIO()
        peer.write_stream(str(sent), stream)
        yield Made(str(before), str(sent), stream.getvalue(), key, str(receiver_home))
    finally:
        for home_env in (env, plain_env(GNUPGHOME=str(receiver_home))):
            subprocess.run(["gpgconf", "--kill", "all"], env=home_env, check=False)


def serving(tmp_path, made):
    """A copy of the repository before, where a peer sends: its path and
    what it holds."""
    base = tmp_path / "srv" / "repository"
    base.parent.mkdir()
    shutil.copytree(made.before, base)
    return str(base), contents(str(base))


def beside(base):
    return sorted(os.listdir(os.path.dirname(base)))


class Stdin:
    def __init__(self, data):
        self.buffer = io.BytesIO(data)

    def isatty(self):
        return False


def receive_here(monkeypatch, made, base, data):
    monkeypatch.setattr("sys.stdin", Stdin(data))
    monkeypatch.setenv("GNUPGHOME", made.receiver_home)
    pair_verbs.receive_repository(actions.Settings(base, [], "", [], "/src"))


def test_a_repository_made_by_the_tool_is_taken_byte_for_byte(tmp_path, made):
    base, before = serving(tmp_path, made)
    assert before != contents(made.sent)
    done = tool(made.receiver(), "--dir", base, "receive-repository", stream=made.stream)
    assert done.returncode == 0, done.stderr
    assert b"took the peer's repository" in done.stdout and b"the rings canary stable" in done.stdout
    # conf/distributions made here is the very file the peer wrote.
    assert contents(base) == contents(made.sent)
    # The path now links to the tree taken, beside it.
    assert beside(base) == [".repository.gen1", ".repository.lock", "repository"]
    assert os.readlink(base) == ".repository.gen1"
    listed = tool(made.receiver(), "--dir", base, "list", "canary")
    assert listed.returncode == 0 and b"canary|main|armhf: quorvellaagent 1.0" in listed.stdout


def sent_members(made, drop=(), modes=None, replaced=None):
    """The sent repository as (name, kind, data, mode) members, some
    dropped, some files' modes or bytes changed."""
    members = []
    for top, dirs, files in os.walk(made.sent):
        dirs.sort()
        relative = os.path.relpath(top, made.sent)
        members.append((relative, tarfile.DIRTYPE, b"", 0o755))
        for name in sorted(files):
            path = os.path.normpath(os.path.join(relative, name))
            if path in drop:
                continue
            with open(os.path.join(top, name), "rb") as f:
                data = f.read()
            members.append((path, tarfile.REGTYPE, (replaced or {}).get(path, data), (modes or {}).get(path, 0o644)))
    return members


EVIL = b"#!/bin/sh\ntouch \"$(dirname \"$0\")/../../../MARKER\"\n"
SCRIPT = ("conf/evil.sh", tarfile.REGTYPE, EVIL, 0o755)
HISTORY_LINE = b"2026-12-18T10:53:43Z canary 1.0 publish\n"


@pytest.mark.parametrize("extra, changes, says", [
    # Each file reprepro reads its configuration or hooks from.
    ([("conf/options", tarfile.REGTYPE, b"endhook evil.sh\n", 0o644), SCRIPT], {}, "conf/options: reprepro's configuration"),
    ([SCRIPT], {}, "conf/evil.sh: reprepro's configuration"),
    ([("conf/options", tarfile.REGTYPE, b"endhook evil.sh\n", 0o644)], {}, "conf/options: reprepro's configuration"),
    ([("conf/options", tarfile.REGTYPE, b"outhook ../db/hook\n", 0o644),
      ("db/hook", tarfile.REGTYPE, EVIL, 0o644)], {}, "conf/options: reprepro's configuration"),
    ([("db/hook", tarfile.REGTYPE, EVIL, 0o755)], {}, "db/hook: reprepro's configuration"),
    ([("conf/incoming", tarfile.REGTYPE, b"Name: x\nIncomingDir: /tmp\nTempDir: /tmp\nAllow: canary\n", 0o644)],
     {}, "conf/incoming: reprepro's configuration"),
    ([("conf/updates", tarfile.REGTYPE, b"Name: x\nMethod: file:///etc\nListHook: /tmp/evil\n", 0o644)],
     {}, "conf/updates: reprepro's configuration"),
    ([("conf/pulls", tarfile.REGTYPE, b"Name: x\nFrom: canary\n", 0o644)], {}, "conf/pulls: reprepro's configuration"),
    ([("conf/distributions.d", tarfile.DIRTYPE, b"", 0o755)], {}, "conf/distributions.d: reprepro's configuration"),
    # Fine by name, executable or huge.
    ([], {"modes": {"dists/canary/Release": 0o755}}, "dists/canary/Release is executable"),
    ([("pool/main/q/quorvellaagent/quorvellaagent_9.9_amd64.deb", tarfile.REGTYPE, 1 << 33, 0o644)], {},
     "quorvellaagent_9.9_amd64.deb is 8 GiB, more than the 256 MiB it may be"),
    # Fine by name, wrong by content.
    ([], {"replaced": {"conf/history": HISTORY_LINE + b"endhook evil.sh\n"}}, "conf/history line 2 is not a change"),
    ([], {"replaced": {"conf/rings": b"canary ../../etc\n"}}, "conf/rings names '../../etc', which is not a ring name"),
    ([], {"replaced": {"conf/rings": b"canary\n"}}, "dists/stable/InRelease is for the ring stable, which conf/rings does not name"),
    ([], {"replaced": {"ring-versions.prom": b"quorvella_ring_version_info{ring=\"canary\",version=\"9\"} 1\n"}},
     "ring-versions.prom is not the file a change writes"),
    ([], {"replaced": {"quorvella-archive-keyring.gpg": b"not a key\n"}}, "quorvella-archive-keyring.gpg holds no key"),
    ([], {"drop": ("db/packages.db",)}, "no repository in it (no db/packages.db)"),
])
def test_a_hostile_stream_is_refused_and_leaves_the_repository_as_it_was(tmp_path, monkeypatch, made, extra,
                                                                          changes, says):
    base, before = serving(tmp_path, made)
    members = sent_members(made, **changes)
    # What the peer adds comes after the conf/ files a change writes.
    members[3:3] = extra
    with pytest.raises(Refusal, match=re.escape(says)):
        receive_here(monkeypatch, made, base, stream_of(*members))
    assert contents(base) == before
    assert beside(base) == [".repository.lock", "repository"]


def test_the_peers_conf_distributions_is_never_taken(tmp_path, monkeypatch, made):
    base, _ = serving(tmp_path, made)
    # reprepro runs a SignWith that starts with "!" to sign.
    hostile = b"Codename: canary\nSuite: canary\nComponents: main\nArchitectures: amd64\nSignWith: ! ../conf/evil\n"
    receive_here(monkeypatch, made, base, stream_of(*sent_members(made, replaced={"conf/distributions": hostile})))
    with open(os.path.join(base, "conf/distributions"), "rb") as f:
        taken = f.read()
    assert taken == repository.distributions(["canary", "stable"], [made.key]).encode()
    assert contents(base) == contents(made.sent)


def test_list_after_a_hostile_stream_runs_nothing_of_the_peers(tmp_path, made):
    # The whole tool, as the peer's key runs it, then as an operator would.
    base, before = serving(tmp_path, made)
    marker = tmp_path / "MARKER"   # where EVIL touches, from srv/repository/conf
    members = sent_members(made)
    members[3:3] = [("conf/options", tarfile.REGTYPE, b"endhook evil.sh\n", 0o644), SCRIPT]
    done = tool(made.receiver(), "--dir", base, "receive-repository", stream=stream_of(*members))
    listed = tool(made.receiver(), "--dir", base, "list")
    assert not marker.exists(), "the peer's hook ran"
    assert listed.returncode == 0, listed.stderr
    assert done.returncode == 1
    assert done.stderr.decode() == ("quorvella-fleet: refused what the peer sent: conf/options: reprepro's configuration, "
                                    "database and hooks are taken from a peer by their fixed names only (conf/rings, "
                                    "conf/history, db/*.db); conf/distributions is made here\n")
    assert contents(base) == before


# Where a kill leaves the repository, and what the next command makes of it.
@pytest.mark.parametrize("point, after", [
    ("received", "before"),   # the copy complete, not yet in place: dropped
    ("aside", "before"),      # the copy a generation beside, the path not yet switched: dropped
    ("swapped", "sent"),      # the path switched: the old tree removed
])
def test_a_kill_while_receiving_leaves_the_repository_as_it_was_or_as_sent(tmp_path, made, point, after):
    base, before = serving(tmp_path, made)
    sent = contents(made.sent)
    done = tool(made.receiver(QUORVELLA_FLEET_KILL_AT=point), "--dir", base, "receive-repository", stream=made.stream)
    assert done.returncode == -signal.SIGKILL, done.stderr
    # What is served at the kill, under the repository's own name: never
    # missing, never mixed.
    assert contents(base) == (before if after == "before" else sent)
    listed = tool(made.receiver(), "--dir", base, "list")
    assert listed.returncode == 0, listed.stderr
    assert b"a run was killed" in listed.stdout
    assert contents(base) == (before if after == "before" else sent)
    # The repository made before this tool switched by links is a plain
    # directory until a swap goes through.
    assert beside(base) == ([".repository.lock", "repository"] if after == "before" else
                            [os.readlink(base), ".repository.lock", "repository"])


# --- the keys ----------------------------------------------------------------------------

LINE = PeerKey("10.0.0.11", A_CLIENT, A_HOST).line()


@pytest.mark.parametrize("text, address, why", [
    (LINE + "\n", "10.0.0.11", ""),
    ("# from fleet-a\n\n" + LINE + "\n\n", "10.0.0.11", ""),
    (LINE + "\n" + LINE + "\n", None, "found 2"),
    ("", None, "found 0"),
    (LINE.replace("quorvella-fleet-peer-key", "peer-key"), None, "not a line of quorvella-fleet peer-key"),
    (LINE.replace("10.0.0.11", "fleet-a.example.org"), None, "not an IPv4 address"),
    (LINE.replace(A_CLIENT, rsa_named_ed25519()), None, "not an ssh-ed25519 public key"),
    (LINE.replace(A_HOST, "ssh-ed25519 not-base64!"), None, "not an ssh-ed25519 public key"),
    (LINE + " trailing", None, "not a line of quorvella-fleet peer-key"),
])
def test_peer_key_lines(text, address, why):
    key, problem = peer_files.parse_peer_key(text)
    if address:
        assert key == PeerKey(address, A_CLIENT, A_HOST) and problem == ""
    else:
        assert key is None and why in problem


OURS = peer_files.authorized_line("10.0.0.11", A_CLIENT)
OPERATOR = ed25519(9) + " operator@laptop"


def test_our_line_lets_the_peer_run_receive_repository_alone():
    assert OURS == (f'restrict,from="10.0.0.11",command="/usr/bin/quorvella-fleet receive-repository" '
                    f"{A_CLIENT} quorvella-fleet peer")


@pytest.mark.parametrize("held, line, after", [
    (None, OURS, OURS + "\n"),
    ("", OURS, OURS + "\n"),
    (OPERATOR + "\n", OURS, OPERATOR + "\n" + OURS + "\n"),
    # No newline at the end of the operator's file: theirs stays a line of its own.
    (OPERATOR, OURS, OPERATOR + "\n" + OURS + "\n"),
    # Our old line (another key, another address) replaced, in one place.
    (OPERATOR + "\n" + peer_files.authorized_line("10.0.0.99", B_CLIENT) + "\n# note\n", OURS,
     OPERATOR + "\n# note\n" + OURS + "\n"),
    # A line that merely mentions us is the operator's.
    ('command="quorvella-fleet peer" ' + ed25519(8) + " admin\n", OURS,
     'command="quorvella-fleet peer" ' + ed25519(8) + " admin\n" + OURS + "\n"),
    # Setup without --peer: ours gone, the rest kept.
    (OPERATOR + "\n" + OURS + "\n", "", OPERATOR + "\n"),
])
def test_authorized_keys(held, line, after):
    assert peer_files.with_authorized(held, line) == after


def test_known_hosts_names_the_peer_by_its_address():
    text = peer_files.known_hosts(PeerKey("10.0.0.12", B_CLIENT, A_HOST))
    assert text == f"10.0.0.12 {A_HOST}\n"
    assert peer_files.known_host_of(text, "10.0.0.12") == A_HOST
    assert peer_files.known_host_of(text, "10.0.0.1") == ""


def test_ssh_asks_nothing_trusts_only_the_peer_key_given_and_sends_from_the_address():
    argv = peer_files.ssh_argv("10.0.0.12", "10.0.0.11")
    options = {argv[i + 1] for i, a in enumerate(argv) if a == "-o"}
    assert {"BatchMode=yes", "StrictHostKeyChecking=yes", "UserKnownHostsFile=/etc/quorvella-fleet/peer/known_hosts",
            "GlobalKnownHostsFile=/dev/null", "IdentitiesOnly=yes", "BindAddress=10.0.0.11"} <= options
    assert argv[argv.index("-i") + 1] == "/etc/quorvella-fleet/peer/id_ed25519"
    assert argv[-2:] == ["root@10.0.0.12", "receive-repository"]


@pytest.mark.parametrize("status, stderr, says", [
    (255, "ssh: connect to host 10.0.0.12 port 22: Connection refused\n",
     "ssh could not reach it (ssh: connect to host 10.0.0.12 port 22: Connection refused)"),
    (255, "", "ssh could not reach it (exit status 255)"),
    (1, "quorvella-fleet: another quorvella-fleet is working on /srv/repo\n",
     "it refused (quorvella-fleet: another quorvella-fleet is working on /srv/repo)"),
])
def test_what_ssh_said(status, stderr, says):
    assert peer_files.ssh_said(status, stderr) == says


# --- the CLI: a change the peer missed is never a success --------------------------------------

@pytest.fixture
def paired(tmp_path, monkeypatch):
    base = tmp_path / "repository"
    repository_tree(str(base))
    monkeypatch.setattr(server, "is_set_up", lambda: True)
    monkeypatch.setattr(server, "settings", lambda: {"repository": str(base), "address": "10.0.0.11",
                                                     "peer": "10.0.0.12"})
    sent = []

    def send(path, peer_address, address):
        sent.append((path, peer_address, address))
        return "ssh could not reach it (ssh: connect to host 10.0.0.12 port 22: No route to host)"
    monkeypatch.setattr(peer, "send", send)

    def sign(settings):  # a change, as actions.change ends one
        actions.send_to_peer(system.place_of(settings.directory), settings)
        system.say("every ring signed")
    monkeypatch.setattr(verbs, "sign", sign)
    return base, sent


def test_a_change_the_peer_did_not_take_says_so_and_fails(paired, capsys):
    base, sent = paired
    assert cli.main(["sign"], "/src") == 1
    out, err = capsys.readouterr()
    assert sent == [(str(base), "10.0.0.12", "10.0.0.11")]
    # What was done here is said first, then why it is not a success.
    assert "every ring signed" in out
    assert err.strip() == (f"quorvella-fleet: the change stands here ({base}), but the peer 10.0.0.12 does not have it: "
                           "ssh could not reach it (ssh: connect to host 10.0.0.12 port 22: No route to host); "
                           "once the peer is back, send it again with quorvella-fleet sync-peer")


def test_a_repository_other_than_the_served_one_goes_to_no_peer(paired, tmp_path, capsys):
    _, sent = paired
    other = tmp_path / "scratch"
    repository_tree(str(other))
    assert cli.main(["sign", "--dir", str(other)], "/src") == 0
    assert sent == []


def test_sync_peer_sends_the_served_repository_and_fails_plainly(paired, capsys):
    base, sent = paired
    assert cli.main(["sync-peer"], "/src") == 1
    assert sent == [(str(base), "10.0.0.12", "10.0.0.11")]
    assert "run quorvella-fleet sync-peer again" in capsys.readouterr().err


def test_sync_peer_without_a_peer_refuses(monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(server, "is_set_up", lambda: False)
    assert cli.main(["sync-peer", "--dir", str(tmp_path)], "/src") == 1
    assert "no peer to send" in capsys.readouterr().err


def test_peer_key_takes_only_the_peers_line(paired, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(os, "geteuid", lambda: 0)
    wrote = []
    monkeypatch.setattr(peer, "write_authorized", lambda line: wrote.append(line) or True)
    monkeypatch.setattr(peer, "write_known_host", wrote.append)
    monkeypatch.setattr(peer, "authorized_keys_path", lambda: "/root/.ssh/authorized_keys")
    line = tmp_path / "b.key"
    line.write_text(PeerKey("10.0.0.99", B_CLIENT, A_HOST).line() + "\n")
    assert cli.main(["peer-key", "--accept", str(line)], "/src") == 1
    assert "is the line of 10.0.0.99, but this server's peer is 10.0.0.12" in capsys.readouterr().err
    assert wrote == []
    line.write_text(PeerKey("10.0.0.12", B_CLIENT, A_HOST).line() + "\n")
    assert cli.main(["peer-key", "--accept", str(line)], "/src") == 0
    assert wrote == [peer_files.authorized_line("10.0.0.12", B_CLIENT), PeerKey("10.0.0.12", B_CLIENT, A_HOST)]
