# list --json and status --json on a real repository (reprepro, a
# throwaway gpg key, stand-in packages): the rings in the rollout's order,
# what each holds by architecture, its history, its signing keys and their
# expiry, the screens Prometheus counts; every key the documents have is
# one the manual lists, and none it lists is missing.
import glob
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import urllib.parse

import pytest
from scratch_repo import throwaway_key

from quorvella_fleet import cli, documents, json_verbs, server, server_status

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
TOOL = os.path.join(DEPLOY, "quorvella-fleet")
ARCHES = ("amd64", "arm64", "armhf")
RINGS = ["pilot", "canary", "stable"]  # not in the alphabet's order
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def make_deb(work, version, arch):
    stage = os.path.join(work, f"stage-{version}-{arch}")
    os.makedirs(os.path.join(stage, "DEBIAN"))
    with open(os.path.join(stage, "DEBIAN", "control"), "w", encoding="utf-8") as f:
        f.write(f"Package: quorvellaagent\nVersion: {version}\nArchitecture: {arch}\nSection: admin\n"
                "Priority: optional\nMaintainer: Fleet test <fleet@quorvella.invalid>\n"
                "Description: stand-in for the agent's package\n")
    out = os.path.join(work, f"debs-{version}")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", stage, os.path.join(out, f"quorvellaagent_{version}_{arch}.deb")],
                   check=True, stdout=subprocess.DEVNULL)


class Repository:
    def __init__(self, work):
        self.work = work
        self.dir = os.path.join(work, "repo")
        self.gnupg = os.path.join(work, "g")
        self.key = ""

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVELLA_")}
        return dict(env, GNUPGHOME=self.gnupg, QUORVELLA_SIGNING_KEY=self.key)

    def run(self, *argv, check=True):
        done = subprocess.run(["/usr/bin/python3", TOOL, *argv, "--dir", self.dir], env=self.env(), text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check:
            assert done.returncode == 0, done.stderr
        return done


@pytest.fixture(scope="module")
def repo():
    for tool in ("reprepro", "gpg", "gpgv", "dpkg-deb"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is missing (scripts/install-deps fleet)")
    # Short: gpg-agent's socket lives in GNUPGHOME.
    made = Repository(tempfile.mkdtemp(prefix="/tmp/qa-json."))
    os.mkdir(made.gnupg, 0o700)
    try:
        made.key = throwaway_key(made.gnupg, "json", "2y")
        for version in ("1.0", "1.1"):
            for arch in ARCHES:
                make_deb(made.work, version, arch)
        made.run("init", *RINGS)
        made.run("publish", *sorted(glob.glob(os.path.join(made.work, "debs-1.0", "*.deb"))))
        made.run("promote", "1.0", "canary", "--override", "json test")
        made.run("publish", *sorted(glob.glob(os.path.join(made.work, "debs-1.1", "*.deb"))))
        yield made
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=made.env(), check=False)
        shutil.rmtree(made.work)


# A key of a list's items is path[]; a name that is data, a capital word.
DATA_NAMES = {"rings[].packages": "PACKAGE", "rings[].packages.PACKAGE": "ARCHITECTURE", "screens.rings": "RING"}


def key_paths(node, prefix=""):
    found = set()
    if isinstance(node, dict):
        for key, value in node.items():
            path = f"{prefix}.{DATA_NAMES.get(prefix, key)}" if prefix else key
            if isinstance(value, list):
                path += "[]"
                found.add(path)
                for item in value:
                    found |= key_paths(item, path)
            else:
                found.add(path)
                found |= key_paths(value, path)
    return found


def expect_documented(found, keys):
    documented = {path for path, _ in keys}
    # A key present is listed, or leads to one listed.
    assert {p for p in found if not any(d == p or d.startswith(p + ".") for d in documented)} == set()
    assert documented - found == set()


def test_list_json_holds_the_rings_in_order_their_packages_and_history(repo):
    doc = json.loads(repo.run("list", "--json").stdout)
    assert (doc["format"], doc["repository"]) == (1, repo.dir)
    assert [ring["name"] for ring in doc["rings"]] == RINGS
    pilot, canary, stable = (ring["packages"] for ring in doc["rings"])
    assert pilot["quorvellaagent"] == dict.fromkeys(ARCHES, "1.1")
    assert canary["quorvellaagent"] == dict.fromkeys(ARCHES, "1.0")
    assert "quorvellaagent" not in stable
    keyring = stable["quorvella-archive-keyring"]
    assert sorted(keyring) == sorted(ARCHES) and len(set(keyring.values())) == 1
    assert pilot["quorvella-archive-keyring"] == canary["quorvella-archive-keyring"] == keyring
    histories = [[(e["version"], e["how"]) for e in ring["history"]] for ring in doc["rings"]]
    assert histories == [[("1.0", "publish"), ("1.1", "publish")], [("1.0", "promote (overridden: json test)")], []]
    assert all(re.fullmatch(TIME, e["time"]) for ring in doc["rings"] for e in ring["history"])
    expect_documented(key_paths(doc), documents.LIST_KEYS)


def test_list_json_of_one_ring_and_of_none(repo):
    doc = json.loads(repo.run("list", "canary", "--json").stdout)
    assert [ring["name"] for ring in doc["rings"]] == ["canary"]
    assert [e["version"] for e in doc["rings"][0]["history"]] == ["1.0"]
    done = repo.run("list", "early", "--json", check=False)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "quorvella-fleet: no such ring: early (the rings are pilot canary stable)\n"


def test_the_human_listing_stays_as_it_was(repo):
    text = repo.run("list").stdout
    assert "pilot|main|amd64: quorvellaagent 1.1\n" in text and "canary|main|armhf: quorvellaagent 1.0\n" in text
    assert "history:\n" in text and "{" not in text


@pytest.fixture
def prometheus():
    """Answers each count by ring as a fleet's Prometheus would: screens
    of pilot, and of lab, a ring the repository does not have."""
    answers = {"quorvella:inventory_screen:info": {"pilot": 3, "lab": 1}, "quorvella:screen_reached == 1": {"pilot": 2},
               "quorvella:screen_dark == 1": {"pilot": 1}, "quorvella:screen_silent == 1": {},
               "quorvella:screen_behind == 1": {"lab": 1}}

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)["query"][0]
            series = re.fullmatch(r"count by \(ring\) \((.*)\)", query).group(1)
            result = [{"metric": {"ring": ring}, "value": [0, str(n)]} for ring, n in answers[series].items()]
            body = json.dumps({"status": "success", "data": {"resultType": "vector", "result": result}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    served = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    thread = threading.Thread(target=served.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{served.server_address[1]}"
    served.shutdown()
    served.server_close()


def dead_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def test_status_json_holds_each_rings_versions_keys_and_screens(repo, prometheus):
    doc = json.loads(repo.run("status", "--json", "--prometheus", prometheus).stdout)
    listed = json.loads(repo.run("list", "--json").stdout)
    keyring = listed["rings"][0]["packages"]["quorvella-archive-keyring"]["amd64"]
    assert doc["repository"] == repo.dir
    if not server.is_set_up():
        assert doc["server"] is None
    assert [(r["name"], r["agent"], r["keyring_package"]) for r in doc["rings"]] == \
        [("pilot", "1.1", keyring), ("canary", "1.0", keyring), ("stable", None, keyring)]
    expires = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", repo.key], env=repo.env(), check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    expires = next(line.split(":")[6] for line in expires.splitlines() if line.startswith("pub:"))
    assert expires
    for ring in doc["rings"]:
        assert ring["signed_by"] == [{"fingerprint": repo.key, "expires": documents.expiry_of(expires)}]
    assert re.fullmatch(TIME, documents.expiry_of(expires))
    assert doc["screens"] == {"prometheus": prometheus, "error": None, "rings": {
        "pilot": {"inventory": 3, "reached": 2, "dark": 1, "silent": 0, "behind": 0},
        "canary": dict.fromkeys(("inventory", "reached", "dark", "silent", "behind"), 0),
        "stable": dict.fromkeys(("inventory", "reached", "dark", "silent", "behind"), 0),
        "lab": {"inventory": 1, "reached": 0, "dark": 0, "silent": 0, "behind": 1}}}
    assert list(doc["screens"]["rings"]) == ["pilot", "canary", "stable", "lab"]


def test_status_json_says_prometheus_did_not_answer_and_still_reports(repo):
    url = dead_url()
    done = repo.run("status", "--json", "--prometheus", url)
    doc = json.loads(done.stdout)
    assert doc["screens"]["rings"] == {} and doc["screens"]["prometheus"] == url
    assert doc["screens"]["error"].startswith(f"Prometheus at {url} did not answer")
    assert [r["agent"] for r in doc["rings"]] == ["1.1", "1.0", None]
    doc = json.loads(repo.run("status", "--json").stdout)
    assert doc["screens"] is None


def test_status_json_on_a_server_before_its_repository(repo, prometheus, monkeypatch, capsys):
    """On a server set up by setup, the services and the receivers too;
    no repository yet is said, not refused."""
    for name in [n for n in os.environ if n.startswith("QUORVELLA_")]:
        monkeypatch.delenv(name)
    missing = os.path.join(repo.work, "not-yet")
    monkeypatch.setattr(server, "is_set_up", lambda: True)
    monkeypatch.setattr(server, "settings", lambda: {"repository": missing})
    monkeypatch.setattr(server, "unit_states", lambda: [
        server_status.UnitState("prometheus.service", "active", "running", "enabled"),
        server_status.UnitState("quorvella-receiver.service", "activating", "auto-restart", "enabled", "cannot bind")])
    monkeypatch.setattr(json_verbs.host, "read_or_none", lambda path: "receivers: [{to: replace-me.invalid}]")
    assert cli.main(["status", "--json", "--prometheus", prometheus], "/src") == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["server"] == {"services": [
        {"unit": "prometheus.service", "active": "active", "sub": "running", "enabled": "enabled", "last_line": ""},
        {"unit": "quorvella-receiver.service", "active": "activating", "sub": "auto-restart", "enabled": "enabled",
         "last_line": "cannot bind"}], "alerts": "placeholders"}
    assert (doc["repository"], doc["rings"]) == (None, [])
    assert list(doc["screens"]["rings"]) == ["lab", "pilot"]
    with_repository = json.loads(repo.run("status", "--json", "--prometheus", prometheus).stdout)
    expect_documented(key_paths(doc) | key_paths(with_repository), documents.STATUS_KEYS)


@pytest.mark.parametrize("text, state", [
    (None, "missing"), ("route: {receiver: team}\nreceivers: [{name: team, to: replace-me.invalid}]\n", "placeholders"),
    ("receivers: [{name: team, email_configs: [{to: ops@example.org}]}]\n", "set"),
])
def test_the_receivers_state(text, state):
    assert documents.alerts_state(text) == state


@pytest.mark.parametrize("seconds, expires", [("", None), ("1797332400", "2026-12-15T11:00:00Z"), ("0", "1970-01-01T00:00:00Z")])
def test_expiry_in_utc(seconds, expires):
    assert documents.expiry_of(seconds) == expires
