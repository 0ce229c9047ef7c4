import difflib
import json

import pytest

from quorvella_fleet import cli, server, server_files, server_plan, server_status
from quorvella_fleet.errors import Refusal
from quorvella_fleet.server_files import Options
from quorvella_fleet.server_plan import Found
from shipped import TEMPLATES as SHIPPED, template

TEMPLATES = {**SHIPPED, "quorvella-receiver.default": template("server/quorvella-receiver.default")}
ALONE = Options("fleet-a.test", "", "", True, "/srv/repo", "127.0.1.1")
PAIRED = Options("fleet-a.test", "", "", True, "/srv/repo", "127.0.1.1", "127.0.1.2")


def files(options):
    return {w.path: w for w in server_files.wanted(TEMPLATES, options)}


def changed_lines(before, after):
    """The lines taken out (-) and put in (+) from BEFORE to AFTER."""
    return [line.rstrip("\n") for line in difflib.unified_diff(before.splitlines(True), after.splitlines(True), n=0)
            if line[0] in "+-" and not line.startswith(("+++", "---"))]


# --- what --peer changes, and only that ---------------------------------------------------

def test_a_peer_changes_the_alert_targets_the_alertmanager_and_the_settings_alone():
    alone, paired = files(ALONE), files(PAIRED)
    assert list(alone) == list(paired)
    differ = {path for path in alone if alone[path] != paired[path]}
    assert differ == {server_files.PROMETHEUS_CONFIG, server_files.ALERTMANAGER_DROPIN, server_files.SETTINGS}
    # Prometheus: its alerts to both Alertmanagers, nothing else (no
    # label of its own, which would make the two servers' alerts two).
    assert changed_lines(alone[server_files.PROMETHEUS_CONFIG].text, paired[server_files.PROMETHEUS_CONFIG].text) == [
        '-        - targets: ["127.0.1.1:9093"]',
        '+        - targets: ["127.0.1.1:9093", "127.0.1.2:9093"]']
    assert changed_lines(alone[server_files.SETTINGS].text, paired[server_files.SETTINGS].text) == ["+peer=127.0.1.2"]
    start = paired[server_files.ALERTMANAGER_DROPIN].text.split("\nExecStart=")[-1]
    assert start.split() == [
        "/usr/bin/prometheus-alertmanager", "--config.file=/etc/quorvella-fleet/alertmanager.yml",
        "--storage.path=/var/lib/prometheus/alertmanager/", "--web.listen-address=127.0.1.1:9093",
        "--cluster.listen-address=127.0.1.1:9094", "--cluster.peer=127.0.1.2:9094"]
    assert "alone (no cluster)" not in paired[server_files.ALERTMANAGER_DROPIN].text
    assert alone[server_files.ALERTMANAGER_DROPIN].text.rstrip().endswith(" --cluster.listen-address=")


@pytest.mark.parametrize("address, peer, complaint", [
    ("127.0.1.1", "", ""),
    ("127.0.1.1", "127.0.1.2", ""),
    ("192.0.2.10", "198.51.100.7", ""),
    ("", "127.0.1.2", "--peer needs --address"),
    ("127.0.1.1", "fleet-b.test", "not an IPv4 address"),
    ("127.0.1.1", "127.0.1.2:9094", "not an IPv4 address"),
    ("127.0.1.1", "127.0.1.1", "this server's own --address"),
])
def test_peers(address, peer, complaint):
    problem = server_files.check_peer(Options("fleet.test", "", "", True, "/srv/repo", address, peer))
    assert (complaint in problem) if complaint else problem == ""
    if complaint:
        with pytest.raises(Refusal, match=complaint):
            server.check_options(Options("fleet.test", "", "", True, "/srv/repo", address, peer))


def test_setup_again_without_the_peer_takes_the_pair_back():
    held = {w.path: Found(link=w.link) if w.link else Found(w.text) for w in files(PAIRED).values()}
    changes = server_plan.plan(list(files(ALONE).values()), held, server_files.OWN)
    assert sorted((c.wanted.path, c.how) for c in changes) == sorted([
        (server_files.PROMETHEUS_CONFIG, "changed"), (server_files.ALERTMANAGER_DROPIN, "changed"),
        (server_files.SETTINGS, "changed")])
    assert set(server_plan.units_to_restart(changes)) == {server_files.PROMETHEUS, server_files.ALERTMANAGER}
    # And the pair made again from a server alone: the same files.
    back = server_plan.plan(list(files(PAIRED).values()),
                            {w.path: Found(link=w.link) if w.link else Found(w.text) for w in files(ALONE).values()},
                            server_files.OWN)
    assert sorted(c.wanted.path for c in back) == sorted(c.wanted.path for c in changes)


def test_setup_takes_the_peer(monkeypatch):
    got = []
    monkeypatch.setattr(server, "setup", lambda options, wait: got.append(options))
    assert cli.main(["setup", "--name", "fleet-a.test", "--self-signed", "--address", "127.0.1.1",
                     "--peer", "127.0.1.2", "--repository", "/srv/repo"], "/src") == 0
    assert got == [PAIRED]


# --- status: the peer there or not ----------------------------------------------------------

def am_status(state, *members):
    return json.dumps({"cluster": {"name": "01HX", "status": state,
                                   "peers": [{"name": f"n{i}", "address": m} for i, m in enumerate(members)]},
                       "versionInfo": {"version": "0.25.0"}})


URL = "http://127.0.1.1:9093"


@pytest.mark.parametrize("answer, says", [
    (am_status("ready", "127.0.1.1:9094", "127.0.1.2:9094"), "the peer's Alertmanager (127.0.1.2:9094) is in the cluster (ready)"),
    (am_status("settling", "127.0.1.2:9094", "127.0.1.1:9094"), "is in the cluster (settling)"),
    # Alone in its cluster: the peer down, or its gossip not reaching here.
    (am_status("ready", "127.0.1.1:9094"), "is not in the cluster (ready; members: 127.0.1.1:9094)"),
    # An address that merely begins like the peer's is another.
    (am_status("ready", "127.0.1.1:9094", "127.0.1.20:9094"), "is not in the cluster"),
    (json.dumps({"cluster": {"status": "disabled"}}), "in no cluster, though setup was given --peer 127.0.1.2"),
    ("<html>", "answered what is not its status"),
    ("[]", "answered what is not its status"),
    (None, f"not asked: Alertmanager at {URL} did not answer (Connection refused)"),
])
def test_cluster_lines(answer, says):
    line = server_status.cluster_line("127.0.1.2", answer, URL, "Connection refused")
    assert line.startswith("pair: ") and says in line


@pytest.mark.parametrize("status, says", [
    (200, "pair: the peer's Prometheus at http://127.0.1.2:9090 is ready"),
    (503, "pair: the peer's Prometheus at http://127.0.1.2:9090 answered 503: this server alone"),
    (None, "pair: the peer's Prometheus at http://127.0.1.2:9090 did not answer (timed out): this server alone"),
])
def test_peer_prometheus_lines(status, says):
    assert server_status.peer_prometheus_line("127.0.1.2", status, "timed out").startswith(says)
