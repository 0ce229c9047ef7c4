import base64
import io
import os
import tarfile

import pytest

from quorvella_fleet import actions, cli, pair_verbs, peer, peer_files, server, system, verbs
from quorvella_fleet.errors import Refusal
from quorvella_fleet.peer_files import PeerKey


def ed25519(seed: int) -> str:
    blob = len(b"ssh-ed25519").to_bytes(4, "big") + b"ssh-ed25519" + (32).to_bytes(4, "big") + bytes([seed]) * 32
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


def rsa_named_ed25519() -> str:
    blob = len(b"ssh-rsa").to_bytes(4, "big") + b"ssh-rsa" + b"\0" * 40
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


A_CLIENT, A_HOST, B_CLIENT = ed25519(1), ed25519(2), ed25519(3)


# --- what a peer takes from the stream ------------------------------------------------

@pytest.mark.parametrize("name, kind, refused", [
    (".", tarfile.DIRTYPE, ""),
    ("./dists/canary/InRelease", tarfile.REGTYPE, ""),
    ("pool/main/q/quorvellaagent/quorvellaagent_1.1_amd64.deb", tarfile.AREGTYPE, ""),
    ("dists/..canary/x", tarfile.REGTYPE, ""),   # dots in a name, not a step up
    ("../etc/cron.d/x", tarfile.REGTYPE, "names a place above the repository"),
    ("dists/../../x", tarfile.REGTYPE, "names a place above the repository"),
    ("/etc/passwd", tarfile.REGTYPE, "is an absolute name"),
    ("dists/stable", tarfile.SYMTYPE, "is a symbolic link"),
    ("pool/a.deb", tarfile.LNKTYPE, "is a hard link"),
    ("dev/sda", tarfile.BLKTYPE, "is a block device"),
    ("dev/null", tarfile.CHRTYPE, "is a character device"),
    ("fifo", tarfile.FIFOTYPE, "is a FIFO"),
    ("sparse", tarfile.GNUTYPE_SPARSE, "not a file nor a directory"),
    ("", tarfile.REGTYPE, "without a name"),
])
def test_members(name, kind, refused):
    problem = peer_files.member_problem(name, kind)
    assert (refused in problem and problem) if refused else problem == ""


def repository_tree(base):
    for path, data in (("conf/distributions", b"Codename: canary\n"), ("db/packages.db", b"\0db"),
                       ("dists/canary/InRelease", b"signed\n"), ("pool/main/a.deb", b"deb" * 100000)):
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


def test_a_repository_sent_is_taken_whole_a_file_linked_twice_as_two(tmp_path):
    source = tmp_path / "repo"
    repository_tree(str(source))
    # Two names of one file: tarfile's own add would make the second a link.
    os.link(source / "pool/main/a.deb", source / "pool/main/b.deb")
    stream = io.BytesIO()
    peer.write_stream(str(source), stream)
    stream.seek(0)
    into = tmp_path / "new"
    into.mkdir()
    assert peer.unpack(stream, str(into)) == 5
    assert contents(str(into)) == contents(str(source))


def test_a_link_in_the_repository_stops_the_send(tmp_path):
    source = tmp_path / "repo"
    repository_tree(str(source))
    os.symlink("canary", source / "dists/stable")
    with pytest.raises(Refusal, match="dists/stable is a link"):
        peer.write_stream(str(source), io.BytesIO())


def stream_of(*members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
                info.linkname = data.decode()
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


GOOD = [("conf", tarfile.DIRTYPE, b""), ("conf/distributions", tarfile.REGTYPE, b"Codename: canary\n")]


@pytest.mark.parametrize("bad, says", [
    (("conf/x", tarfile.SYMTYPE, b"/etc/shadow"), "is a symbolic link"),
    (("conf/y", tarfile.LNKTYPE, b"conf/distributions"), "is a hard link"),
    (("../../outside", tarfile.REGTYPE, b"x"), "above the repository"),
    (("/tmp/outside", tarfile.REGTYPE, b"x"), "absolute name"),
    (("conf/null", tarfile.CHRTYPE, b""), "character device"),
    (("conf/distributions", tarfile.REGTYPE, b"again"), "named twice"),
    (("conf/distributions/x", tarfile.REGTYPE, b"below a file"), "named twice"),
])
def test_a_stream_with_one_bad_member_is_refused(tmp_path, bad, says):
    into = tmp_path / "a" / "new"
    into.mkdir(parents=True)
    with pytest.raises(Refusal, match=says):
        peer.unpack(io.BytesIO(stream_of(*GOOD, bad)), str(into))
    assert not os.path.lexists(tmp_path / "outside") and not os.path.lexists("/tmp/outside")


def test_a_stream_cut_short_is_refused(tmp_path):
    data = stream_of(*GOOD, ("pool/big", tarfile.REGTYPE, b"x" * 100000))
    with pytest.raises(Refusal, match="not a whole tar stream"):
        peer.unpack(io.BytesIO(data[:len(data) // 2]), str(tmp_path))


# --- receive-repository: swapped in whole, or not at all ---------------------------------

class Stdin:
    def __init__(self, data):
        self.buffer = io.BytesIO(data)

    def isatty(self):
        return False


def served(tmp_path, monkeypatch, data):
    base = tmp_path / "srv" / "repository"
    repository_tree(str(base))
    monkeypatch.setattr("sys.stdin", Stdin(data))
    settings = actions.Settings(str(base), [], "", [], "/src")
    return base, settings


def test_a_good_stream_replaces_the_repository(tmp_path, monkeypatch):
    sent = tmp_path / "sent"
    repository_tree(str(sent))
    with open(sent / "dists/canary/InRelease", "wb") as f:
        f.write(b"signed anew\n")
    os.unlink(sent / "pool/main/a.deb")
    stream = io.BytesIO()
    peer.write_stream(str(sent), stream)
    base, settings = served(tmp_path, monkeypatch, stream.getvalue())
    pair_verbs.receive_repository(settings)
    assert contents(str(base)) == contents(str(sent))
    assert sorted(os.listdir(tmp_path / "srv")) == [".repository.lock", "repository"]


@pytest.mark.parametrize("members, says", [
    (GOOD + [("evil", tarfile.SYMTYPE, b"/")], "symbolic link"),
    ([("dists", tarfile.DIRTYPE, b""), ("dists/canary/InRelease", tarfile.REGTYPE, b"x")], "no repository in it"),
])
def test_a_refused_stream_leaves_the_repository_as_it_was(tmp_path, monkeypatch, members, says):
    base, settings = served(tmp_path, monkeypatch, stream_of(*members))
    before = contents(str(base))
    with pytest.raises(Refusal, match=says):
        pair_verbs.receive_repository(settings)
    assert contents(str(base)) == before
    assert sorted(os.listdir(tmp_path / "srv")) == [".repository.lock", "repository"]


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
