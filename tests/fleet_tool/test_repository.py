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
    repository.check_agent_debs([Deb(f"{a}.deb", "quorvellaagent", "1.10", a) for a in ("amd64", "arm64", "armhf")],
                                "canary", held("1.1"))
    # The server's package beside the agents, and alone.
    repository.check_agent_debs([Deb(f"{a}.deb", "quorvellaagent", "1.2", a) for a in ("amd64", "arm64", "armhf")]
                                + [Deb("f.deb", "quorvella-fleet", "1.2", "all")], "canary", held("1.1"))
    with_fleet = {**held("1.1"), **{("quorvella-fleet", a): "1.1" for a in ("amd64", "arm64", "armhf")}}
    repository.check_agent_debs([Deb("f.deb", "quorvella-fleet", "1.1", "all")], "canary", with_fleet)
    with pytest.raises(Refusal, match="two packages for one architecture"):
        repository.check_agent_debs([Deb("a", "quorvellaagent", "1.2", "amd64"),
                                     Deb("b", "quorvellaagent", "1.3", "amd64")], "canary", {})


def agents(version, *arches):
    return [Deb(f"quorvellaagent_{version}_{a}.deb", "quorvellaagent", version, a) for a in arches]


# Every architecture a ring holds runs one version after a publish: the
# gate and ring-versions.prom count the ring's screens by it.
@pytest.mark.parametrize("holding, debs, refused", [
    # a release for some architectures only, the ring holding three
    (held("1.1"), agents("1.2", "amd64"),
     "canary holds quorvellaagent 1.1 for arm64 armhf: publish 1.2 for arm64 armhf too"),
    (held("1.1"), agents("1.2", "amd64", "armhf"), "canary holds quorvellaagent 1.1 for arm64: publish 1.2 for arm64 too"),
    (held("1.1", ("amd64", "arm64")), agents("1.2", "arm64"), "holds quorvellaagent 1.1 for amd64: publish 1.2 for amd64"),
    # an architecture joining below the version the others run
    (held("1.3", ("amd64",)), agents("1.2", "arm64"),
     "canary holds quorvellaagent 1.3 for amd64, newer than 1.2: publish 1.3 for arm64 instead"),
    # two versions in one publish, into a ring that holds none
    ({}, agents("1.2", "amd64") + agents("1.10", "arm64"), "quorvellaagent 1.2 and 1.10 for canary at once"),
    # the same version again for one, a new one for another
    (held("1.1"), agents("1.1", "amd64") + agents("1.2", "arm64", "armhf"), "quorvellaagent 1.1 and 1.2 for canary at once"),
    # every architecture: taken
    (held("1.1"), agents("1.2", "amd64", "arm64", "armhf"), ""),
    # a ring that holds none takes fewer, and holds those only
    ({}, agents("1.2", "amd64"), ""),
    ({("quorvella-archive-keyring", "amd64"): "1"}, agents("1.2", "amd64", "arm64"), ""),
    # an architecture added at the version the others run
    (held("1.1", ("amd64",)), agents("1.1", "arm64"), ""),
    (held("1.1", ("amd64",)), agents("1.2", "amd64", "arm64"), ""),
    # the same files again: nothing mixed
    (held("1.1"), agents("1.1", "armhf"), ""),
    # the server's package alone leaves the agent as it is
    ({**held("1.1", ("amd64",)), **held("1.0", ("armhf",))}, [Deb("f.deb", "quorvella-fleet", "1.2", "all")], ""),
])
def test_a_publish_brings_every_architecture_to_one_version(holding, debs, refused):
    if refused:
        with pytest.raises(Refusal) as refusal:
            repository.check_agent_debs(debs, "canary", holding)
        assert refused in str(refusal.value)
    else:
        repository.check_agent_debs(debs, "canary", holding)


@pytest.mark.parametrize("holding, debs, new", [
    (held("1.1"), agents("1.1", "amd64", "arm64", "armhf"), []),
    (held("1.1"), agents("1.2", "amd64", "arm64"), ["amd64", "arm64"]),
    (held("1.1", ("amd64",)), agents("1.1", "amd64", "arm64"), ["arm64"]),
    # an Architecture: all package is held once it is listed for every architecture
    ({("quorvella-fleet", a): "1.2" for a in ("amd64", "arm64", "armhf")}, [Deb("f", "quorvella-fleet", "1.2", "all")], []),
    ({("quorvella-fleet", a): "1.2" for a in ("amd64", "arm64")}, [Deb("f", "quorvella-fleet", "1.2", "all")], ["all"]),
])
def test_what_a_publish_adds(holding, debs, new):
    assert [d.architecture for d in repository.new_debs(debs, holding)] == new


@pytest.mark.parametrize("before, into, version, words", [
    ({}, {}, "1.1", "canary holds no quorvellaagent to promote"),
    (held("1.1"), {}, "1.2", "canary holds quorvellaagent 1.1 for amd64 arm64 armhf, not 1.2"),
    ({**held("1.1", ("amd64",)), **held("1.2", ("arm64", "armhf"))}, {}, "1.2", "1.1 for amd64, 1.2 for arm64 armhf, not 1.2"),
    (held("1.2", ("amd64",)), held("1.1", ("amd64", "armhf")), "1.2", "stable holds quorvellaagent 1.1 for armhf, which canary lacks"),
    (held("1.0"), held("1.1"), "1.0", "stable holds 1.1 for amd64, newer than 1.0: to go back, use rollback stable 1.0"),
    # a mixed ring promotes nothing: neither of its versions is one release
    ({**held("1.2", ("amd64",)), **held("1.1", ("arm64", "armhf"))}, held("1.1"), "1.1",
     "canary holds quorvellaagent 1.2 for amd64, 1.1 for arm64 armhf, not 1.1 for amd64"),
    # the ring promoted into holds an architecture the one before lacks:
    # promoted, it would be mixed
    (held("1.2", ("amd64", "arm64")), held("1.1"), "1.2", "stable holds quorvellaagent 1.1 for armhf, which canary lacks: publish 1.2 for armhf first"),
])
def test_promote_refuses(before, into, version, words):
    with pytest.raises(Refusal) as refused:
        repository.check_promote("canary", before, "stable", into, version)
    assert words in str(refused.value)


def test_promote_knows_when_it_is_done():
    assert repository.check_promote("canary", held("1.2"), "stable", held("1.1"), "1.2")
    assert repository.check_promote("canary", held("1.2"), "stable", {}, "1.2")
    # a ring left mixed is made whole again
    assert repository.check_promote("canary", held("1.2"), "stable", {**held("1.2", ("amd64",)), **held("1.1", ("armhf",))}, "1.2")
    # more architectures before than after: the ring gains them, at one version
    assert repository.check_promote("canary", held("1.2"), "stable", held("1.2", ("amd64",)), "1.2")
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


KEYRING_ONLY = {("quorvella-archive-keyring", "amd64"): "1"}
THREE = {"canary": held("1.1"), "early": KEYRING_ONLY, "stable": held("1.0")}


# The rings that hold the agent keep their order, the rollout's, unless
# --reorder says otherwise; a ring added anywhere, or an empty one dropped,
# leaves it.
@pytest.mark.parametrize("old, new, holding, reorder, dropped, reordered, refused", [
    (["canary", "early", "stable"], ["canary", "stable"], THREE, False, ["early"], False, ""),
    (["canary", "stable"], ["canary"], THREE, False, [], False, "stable holds packages: it cannot be dropped"),
    (["canary", "stable"], ["canary"], THREE, True, [], False, "stable holds packages: it cannot be dropped"),
    # swapped: a publish would reach stable's screens ungated
    (["canary", "stable"], ["stable", "canary"], THREE, False, [], False,
     "canary stable hold quorvellaagent in this order, the rollout's: with stable canary, "
     "stable would take the next publish, ungated; give --reorder"),
    (["canary", "stable"], ["stable", "canary"], THREE, True, [], True, ""),
    # moved past an empty ring, still swapped
    (["canary", "early", "stable"], ["stable", "early", "canary"], THREE, False, [], False, "stable would take the next publish"),
    # a later ring moved before another: the gate between them turns around
    (["a", "b", "c"], ["a", "c", "b"], {r: held("1") for r in "abc"}, False, [], False,
     "with a c b, c would take a release from a before b ran it"),
    # added at either end, or between
    (["canary", "stable"], ["pilot", "canary", "stable"], THREE, False, [], False, ""),
    (["canary", "stable"], ["canary", "stable", "late"], THREE, False, [], False, ""),
    (["canary", "stable"], ["canary", "early", "stable"], THREE, False, [], False, ""),
    # an empty ring moves freely; it holds no screen's release
    (["canary", "early", "stable"], ["early", "canary", "stable"], THREE, False, [], False, ""),
    # only one ring holds the agent: no order to keep
    (["canary", "stable"], ["stable", "canary"], {"canary": KEYRING_ONLY, "stable": held("1")}, False, [], False, ""),
    # an empty ring dropped and one added in one step
    (["canary", "early", "stable"], ["canary", "stable", "late"], THREE, False, ["early"], False, ""),
])
def test_a_change_of_rings(old, new, holding, reorder, dropped, reordered, refused):
    if refused:
        with pytest.raises(Refusal) as refusal:
            repository.check_rings_change(old, new, holding, reorder)
        assert refused in str(refusal.value)
    else:
        assert repository.check_rings_change(old, new, holding, reorder) == \
            repository.RingsChange(dropped, reordered)


def state(rings=("canary", "stable"), keys=("A",), holding=None, history="e1\n", keyring=b"k"):
    return repository.State(list(rings), list(keys), holding if holding is not None else
                            {"canary": held("1.1"), "stable": held("1.0")}, history, keyring)


# What a change would change, a line each (a dry run prints them); none,
# and the repository stays as it is, signatures and all.
@pytest.mark.parametrize("after, lines", [
    (state(), []),
    (state(holding={"canary": held("1.1"), "stable": held("1.1")}),
     [f"stable|main|{a}: quorvellaagent 1.0 -> 1.1" for a in ("amd64", "arm64", "armhf")]),
    (state(holding={"canary": held("1.1"), "stable": {**held("1.0"), ("quorvella-fleet", "arm64"): "2"}}),
     ["stable|main|arm64: quorvella-fleet (none) -> 2"]),
    (state(rings=("canary",), holding={"canary": held("1.1")}),
     ["the rings: canary stable -> canary"] + [f"stable|main|{a}: quorvellaagent 1.0 -> (none)" for a in ("amd64", "arm64", "armhf")]),
    (state(keys=("A", "B")), ["signed by: A -> A B"]),
    (state(keyring=b"k2"), ["quorvella-archive-keyring.gpg: the keys' public parts change"]),
    (state(history="e1\ne2\n"), ["history: e2"]),
    (state(history="other\n"), ["history: rewritten"]),
])
def test_differences(after, lines):
    assert repository.differences(state(), after) == lines


def test_ring_versions_prom():
    text = repository.ring_versions_prom(["canary", "early", "stable"], {"canary": "1.10~rc1", "stable": "1.9"},
                                         ["1.10+qa1", "1.9", "1.10~rc1", "1.9"])
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    assert lines == ['quorvella_ring_version_info{ring="canary",version="1.10~rc1"} 1',
                     'quorvella_ring_version_info{ring="stable",version="1.9"} 1',
                     'quorvella_version_rank{version="1.9"} 1', 'quorvella_version_rank{version="1.10~rc1"} 2',
                     'quorvella_version_rank{version="1.10+qa1"} 3']


# A run killed at any point, or an older tool's leftovers: the path serves a
# whole tree (before or after), the trees it does not serve go, and a tree is
# put in place only when the path serves nothing.
@pytest.mark.parametrize("found, put, remove", [
    (Leftovers("link", "gen3", ["gen3"]), "", []),
    (Leftovers("directory", ""), "", []),                                 # an older tool's repository
    (Leftovers("missing", ""), "", []),
    # killed while copying or building
    (Leftovers("link", "gen3", ["gen3"], new=True), "", ["new"]),
    (Leftovers("directory", "", new=True), "", ["new"]),
    # killed at "aside": the next generation and its link made, not served
    (Leftovers("link", "gen3", ["gen3", "gen4"], link="link", link_to="gen4"), "", ["link", "gen4"]),
    (Leftovers("directory", "", ["gen1"], link="link", link_to="gen1"), "", ["link", "gen1"]),
    # killed at "swapped": served, the old tree not yet removed
    (Leftovers("link", "gen4", ["gen3", "gen4"]), "", ["gen3"]),
    (Leftovers("link", "gen1", ["gen1"], link="directory"), "", ["link"]),   # the plain directory exchanged out
    (Leftovers("link", "gen1", ["gen1"], old=True), "", ["old"]),            # moved aside where no exchange
    # served nothing: the finished result, or the newest whole tree, put in place
    (Leftovers("missing", "", ["gen1"], old=True, link="link", link_to="gen1"), "gen1", ["old", "link"]),
    (Leftovers("missing", "", ["gen1"], link="link", link_to="gen1"), "gen1", ["link"]),   # init killed at "aside"
    (Leftovers("missing", "", ["gen2", "gen10"]), "gen10", ["gen2"]),
    (Leftovers("missing", "", new=True, old=True), "new", ["old"]),            # an older tool between its renames
    (Leftovers("missing", "", old=True), "old", []),
    (Leftovers("missing", "", new=True), "", ["new"]),                         # init killed while building
    # a link made ready to a generation that is gone is no result
    (Leftovers("missing", "", ["gen5"], link="link", link_to="gen6"), "gen5", ["link"]),
])
def test_recovery(found, put, remove):
    decided = repository.recovery(found)
    assert (decided.put, sorted(decided.remove)) == (put, sorted(remove))
    assert bool(decided.said) == bool(put or remove)
    # Never the tree served, nor the one put in place.
    assert found.current not in decided.remove and (not put or put not in decided.remove)


@pytest.mark.parametrize("entry, generation", [
    (".repository.gen1", "gen1"),
    (".repository.gen123456789012", "gen123456789012"),
    (".repository.gen", ""),
    (".repository.gen1\n", ""),
    (".repository.gen-1", ""),
    (".repository.new", ""),
    ("repository.gen1", ""),
    (".other.gen1", ""),
    ("../.repository.gen1", ""),
    ("/srv/.repository.gen1", ""),
])
def test_generation_names(entry, generation):
    assert repository.generation_of("repository", entry) == generation


def test_generations_count_as_numbers():
    assert repository.generations_in_order(["gen10", "gen9", "gen1"]) == ["gen1", "gen9", "gen10"]
    assert repository.next_generation(["gen9", "gen10"]) == "gen11"
    assert repository.next_generation([]) == "gen1"


RELEASE = """Origin: QuorvellaAgent
Suite: canary
Description: QuorvellaAgent for the screens of the canary ring
MD5Sum:
 648a2cee3fd3a19efb3800e835e002bc 637 main/binary-amd64/Packages
SHA1:
 4543619e68972647a722f1d44ea33c50ac4d1adc 637 main/binary-amd64/Packages
SHA256:
 {a} 637 main/binary-amd64/Packages
 {b} 407 main/binary-amd64/Packages.gz
""".format(a="a" * 64, b="b" * 64)


def test_the_release_names_its_indexes_by_sha256():
    assert repository.release_indexes(RELEASE) == [("a" * 64, "main/binary-amd64/Packages"),
                                                   ("b" * 64, "main/binary-amd64/Packages.gz")]
    assert repository.release_indexes(RELEASE.replace("SHA256:", "SHA512:")) == []


def test_the_release_tells_apt_to_fetch_by_hash_once():
    marked = repository.with_by_hash(RELEASE)
    lines = marked.splitlines()
    assert lines[lines.index("Acquire-By-Hash: yes") + 1] == "MD5Sum:"
    assert repository.with_by_hash(marked) == marked
    # The hashes are still read from the marked Release.
    assert repository.release_indexes(marked) == repository.release_indexes(RELEASE)


HOUR = 3600.0
NOW = 100 * HOUR


@pytest.mark.parametrize("found, named, removed", [
    # named now: kept however old
    ({"cur": 0.0}, {"cur"}, []),
    # named an hour ago: kept for a screen whose update spans the publish
    ({"cur": NOW, "prev": NOW - HOUR}, {"cur"}, []),
    # named long ago: gone
    ({"cur": NOW, "prev": NOW - HOUR, "ancient": NOW - 7 * HOUR}, {"cur"}, ["ancient"]),
    # a burst of publishes: the newest few kept, the older go
    ({**{f"p{n:02}": NOW - n for n in range(1, 21)}, "cur": NOW}, {"cur"}, [f"p{n:02}" for n in range(17, 21)]),
])
def test_by_hash_files_kept_a_while(found, named, removed):
    assert repository.by_hash_to_remove(found, named, NOW) == removed
