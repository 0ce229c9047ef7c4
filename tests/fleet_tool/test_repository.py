import pytest

from quorvella_fleet import repository
from quorvella_fleet.errors import Refusal
from quorvella_fleet.repository import Deb, Leftovers

LISTING = """canary|main|amd64: quorvella-archive-keyring 2026.12.15.101500
canary|main|amd64: quorvellaagent 1.1
canary|main|arm64: quorvella-archive-keyring 2026.12.15.101500
canary|main|arm64: quorvellaagent 1.1
canary|main|armhf: quorvellaagent 1.1
"""


def held(version, arches=("amd64", "arm64", "armhf"), keyring=""):
    h = {("quorvellaagent", a): version for a in arches}
    if keyring:
        h.update({("quorvella-archive-keyring", a): keyring for a in ("amd64", "arm64", "armhf")})
    return h


def test_parse_listing():
    h = repository.parse_listing(LISTING)
    assert repository.agent_by_arch(h) == {"amd64": "1.1", "arm64": "1.1", "armhf": "1.1"}
    assert repository.ring_version(h) == "1.1"
    assert repository.keyring_version(h) == "2026.12.15.101500"
    assert repository.ring_version({}) == ""


def test_what_screens_remember_is_unchanged():
    text = repository.distributions(["canary", "stable"], ["A" * 40, "B" * 40])
    stanzas = text.strip().split("\n\n")
    assert len(stanzas) == 2
    assert stanzas[1].splitlines() == [
        "Origin: QuorvellaAgent", "Label: QuorvellaAgent", "Suite: stable", "Codename: stable",
        "Architectures: amd64 arm64 armhf", "Components: main",
        "Description: QuorvellaAgent for the screens of the stable ring", f"SignWith: {'A' * 40} {'B' * 40}"]


@pytest.mark.parametrize("deb, words", [
    (Deb("a.deb", "quorvellaagent", "1.3", "all"), "architecture all is not one of amd64 arm64 armhf"),
    (Deb("a.deb", "quorvellaagent", "1.3", "i386"), "architecture i386 is not one of"),
    (Deb("a.deb", "someone-elses", "1.3", "amd64"), "is the package someone-elses"),
    (Deb("a.deb", "quorvella-archive-keyring", "1", "all"), "the keyring package is made by quorvella-fleet keyring"),
    (Deb("a.deb", "quorvellaagent", "1.0", "amd64"), "canary holds quorvellaagent 1.1 for amd64, newer than 1.0"),
    (Deb("a.deb", "quorvellaagent", "1.1~rc1", "armhf"), "newer than 1.1~rc1"),
    (Deb("a.deb", "quorvella-fleet", "1.3", "amd64"), "quorvella-fleet is built for all architectures at once"),
    (Deb("a.deb", "quorvella-fleet", "1.0", "all"), "canary holds quorvella-fleet 1.1, newer than 1.0"),
])
def test_a_publish_refuses(deb, words):
    with pytest.raises(Refusal) as refused:
        repository.check_agent_debs([deb], "canary", {**held("1.1"), ("quorvella-fleet", "amd64"): "1.1"})
    assert words in str(refused.value)


def test_a_publish_takes_a_newer_or_the_same_version():
    repository.check_agent_debs([Deb(f"{a}.deb", "quorvellaagent", v, a) for a, v in
                                 (("amd64", "1.1"), ("arm64", "1.2"), ("armhf", "1.10"))], "canary", held("1.1"))
    # The server's package beside the agents, and alone.
    repository.check_agent_debs([Deb("a.deb", "quorvellaagent", "1.2", "amd64"),
                                 Deb("f.deb", "quorvella-fleet", "1.2", "all")], "canary", held("1.1"))
    with_fleet = {**held("1.1"), **{("quorvella-fleet", a): "1.1" for a in ("amd64", "arm64", "armhf")}}
    repository.check_agent_debs([Deb("f.deb", "quorvella-fleet", "1.1", "all")], "canary", with_fleet)
    with pytest.raises(Refusal, match="two packages for one architecture"):
        repository.check_agent_debs([Deb("a", "quorvellaagent", "1.2", "amd64"),
                                     Deb("b", "quorvellaagent", "1.3", "amd64")], "canary", {})


@pytest.mark.parametrize("before, into, version, words", [
    ({}, {}, "1.1", "canary holds no quorvellaagent to promote"),
    (held("1.1"), {}, "1.2", "canary holds quorvellaagent 1.1 for amd64 arm64 armhf, not 1.2"),
    ({**held("1.1", ("amd64",)), **held("1.2", ("arm64", "armhf"))}, {}, "1.2", "1.1 for amd64, 1.2 for arm64 armhf, not 1.2"),
    (held("1.2", ("amd64",)), held("1.1", ("amd64", "armhf")), "1.2", "stable holds quorvellaagent 1.1 for armhf, which canary lacks"),
    (held("1.0"), held("1.1"), "1.0", "stable holds 1.1 for amd64, newer than 1.0: to go back, use rollback stable 1.0"),
])
def test_promote_refuses(before, into, version, words):
    with pytest.raises(Refusal) as refused:
        repository.check_promote("canary", before, "stable", into, version)
    assert words in str(refused.value)


def test_promote_knows_when_it_is_done():
    assert repository.check_promote("canary", held("1.2"), "stable", held("1.1"), "1.2")
    assert repository.check_promote("canary", held("1.2"), "stable", {}, "1.2")
    assert not repository.check_promote("canary", held("1.2"), "stable", held("1.2"), "1.2")
    assert repository.promote_into(["canary", "early", "stable"], {"early": "1.2", "stable": "1.1"}, "1.2") == "stable"
    assert repository.promote_into(["canary", "stable"], {"stable": "1.2"}, "1.2") is None


@pytest.mark.parametrize("rings, holding, newest, lacking", [
    # a ring added later, holding nothing: it gets the keyring package
    (["canary", "early", "stable"], {"canary": held("1", keyring="2"), "stable": held("1", keyring="2")}, "2", ["early"]),
    (["canary", "stable"], {"canary": held("1", keyring="1"), "stable": held("1", keyring="2")}, "2", ["canary"]),
    (["canary", "stable"], {"canary": held("1", keyring="2"), "stable": held("1", keyring="2")}, "2", []),
    (["canary"], {}, "", ["canary"]),
])
def test_every_ring_carries_the_newest_keyring(rings, holding, newest, lacking):
    assert repository.rings_lacking_keyring(rings, holding, newest) == lacking


def test_a_ring_dropped_must_hold_no_agent():
    holding = {"canary": held("1.1"), "early": {("quorvella-archive-keyring", "amd64"): "1"}, "stable": held("1.0")}
    assert repository.check_rings_change(["canary", "early", "stable"], ["canary", "stable"], holding) == ["early"]
    with pytest.raises(Refusal, match="stable holds packages: it cannot be dropped"):
        repository.check_rings_change(["canary", "stable"], ["canary"], holding)


def test_ring_versions_prom():
    text = repository.ring_versions_prom(["canary", "early", "stable"], {"canary": "1.10~rc1", "stable": "1.9"},
                                         ["1.10+qa1", "1.9", "1.10~rc1", "1.9"])
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    assert lines == ['quorvella_ring_version_info{ring="canary",version="1.10~rc1"} 1',
                     'quorvella_ring_version_info{ring="stable",version="1.9"} 1',
                     'quorvella_version_rank{version="1.9"} 1', 'quorvella_version_rank{version="1.10~rc1"} 2',
                     'quorvella_version_rank{version="1.10+qa1"} 3']


# A run killed at any point: the next one finishes or undoes it, and never
# removes both copies (which left an empty repository).
@pytest.mark.parametrize("found, action", [
    (Leftovers(True, False, False), "none"),
    (Leftovers(True, True, False), "drop-both"),   # killed while building the copy
    (Leftovers(True, False, True), "drop-both"),   # killed after the swap, old not yet removed
    (Leftovers(False, True, True), "finish"),      # killed between the two renames
    (Leftovers(False, False, True), "restore"),
    (Leftovers(False, True, False), "drop-both"),  # init killed before its rename
    (Leftovers(False, False, False), "none"),
])
def test_recovery(found, action):
    got, said = repository.recovery(found)
    assert got == action
    assert bool(said) == (action != "none")
