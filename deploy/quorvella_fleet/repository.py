"""What the repository holds and what may change in it, decided on plain
data: the rings, each ring's packages (as reprepro lists them), the
packages offered."""
import re
from dataclasses import dataclass, field
from typing import Optional

from . import versions
from .errors import Refusal

# What every screen's apt remembers of the repository. apt stops updating
# from a repository whose Origin, Label, Suite or Codename changed since its
# last update until someone confirms the change on that screen by hand, and
# unattended-upgrades and the rollback pin pick packages by origin and
# suite. Change none of these once screens use the repository: screens
# nobody stands at would stop upgrading.
ORIGIN = "QuorvellaAgent"
LABEL = "QuorvellaAgent"
ARCHITECTURES = ("amd64", "arm64", "armhf")
COMPONENT = "main"
DEFAULT_RINGS = ("canary", "stable")
AGENT = "quorvellaagent"
# The fleet's server, one package for every architecture: published beside
# the agent for servers to install, never promoted or rolled back with it.
FLEET_PACKAGE = "quorvella-fleet"
KEYRING_PACKAGE = "quorvella-archive-keyring"
KEYRING_NAME = "quorvella-archive-keyring.gpg"
RING_VERSIONS_NAME = "ring-versions.prom"


@dataclass
class Deb:
    path: str
    package: str
    version: str
    architecture: str


# A ring's packages: (package, architecture) -> version.
Held = dict[tuple[str, str], str]


def parse_listing(text: str) -> Held:
    """reprepro list's "ring|main|arch: package version" lines."""
    held: Held = {}
    for line in text.splitlines():
        where, _, what = line.partition(": ")
        parts = what.split()
        if len(parts) == 2 and "|" in where:
            held[(parts[0], where.rsplit("|", 1)[1])] = parts[1]
    return held


def agent_by_arch(held: Held) -> dict[str, str]:
    return {arch: v for (package, arch), v in held.items() if package == AGENT}


def ring_version(held: Held) -> str:
    return versions.newest(list(agent_by_arch(held).values()))


def keyring_version(held: Held) -> str:
    return versions.newest([v for (package, _), v in held.items() if package == KEYRING_PACKAGE])


def distributions(rings: list[str], keys: list[str]) -> str:
    """conf/distributions, written anew on every run from the constants,
    the rings and the keys named now, so it cannot drift from them. The
    keys in one order and case: a peer makes this file again from the keys
    of the keyring it receives, and writes the same bytes."""
    keys = sorted({key.upper() for key in keys})
    stanzas = []
    for ring in rings:
        stanzas.append(f"Origin: {ORIGIN}\nLabel: {LABEL}\nSuite: {ring}\nCodename: {ring}\n"
                       f"Architectures: {' '.join(ARCHITECTURES)}\nComponents: {COMPONENT}\n"
                       f"Description: QuorvellaAgent for the screens of the {ring} ring\n"
                       f"SignWith: {' '.join(keys)}\n")
    return "\n".join(stanzas) + "\n"


def check_agent_debs(debs: list[Deb], ring: str, held: Held) -> None:
    """What a publish takes: the agent, for the repository's architectures
    each (an Architecture: all agent would stand in for every one, and a
    rollback could then find no package of the architecture it replaces),
    never lower than what the ring holds: reprepro would skip it with a
    warning and succeed. The fleet's server package goes along, as the
    Architecture: all package it is."""
    for deb in debs:
        if deb.package == KEYRING_PACKAGE:
            raise Refusal(f"{deb.path}: the keyring package is made by quorvella-fleet keyring, into every ring at once")
        if deb.package == FLEET_PACKAGE:
            if deb.architecture != "all":
                raise Refusal(f"{deb.path}: {FLEET_PACKAGE} is built for all architectures at once, not {deb.architecture}")
            now = versions.newest([v for (package, _), v in held.items() if package == FLEET_PACKAGE])
            if now and versions.compare(deb.version, now) < 0:
                raise Refusal(f"{ring} holds {FLEET_PACKAGE} {now}, newer than {deb.version} of {deb.path}")
            continue
        if deb.package != AGENT:
            raise Refusal(f"{deb.path} is the package {deb.package}: this repository holds {AGENT}, "
                          f"{FLEET_PACKAGE} and {KEYRING_PACKAGE} only")
        if deb.architecture not in ARCHITECTURES:
            raise Refusal(f"{deb.path}: architecture {deb.architecture} is not one of {' '.join(ARCHITECTURES)}"
                          + (": the agent is built for each" if deb.architecture == "all" else ""))
        now = held.get((AGENT, deb.architecture))
        if now and versions.compare(deb.version, now) < 0:
            raise Refusal(f"{ring} holds {AGENT} {now} for {deb.architecture}, newer than {deb.version} of {deb.path}: to go back, use rollback")
    if len({(d.package, d.architecture) for d in debs}) != len(debs):
        raise Refusal("two packages for one architecture: publish one version at a time")
    check_one_version(ring, agent_by_arch(held), {d.architecture: d.version for d in debs if d.package == AGENT})


def check_one_version(ring: str, now: dict[str, str], coming: dict[str, str]) -> None:
    """A ring's screens of every architecture run one version: the gate
    and ring-versions.prom count them by it. A release comes for every
    architecture the ring holds (a ring that holds none takes what comes,
    and holds those architectures from then on)."""
    if not coming:
        return
    after = {**now, **coming}
    if len(set(after.values())) == 1:
        return
    version = versions.newest(list(coming.values()))
    if len(set(coming.values())) > 1:
        raise Refusal(f"{AGENT} {' and '.join(versions.ordered(list(set(coming.values()))))} for {ring} at once: "
                      "publish one version for every architecture")
    newer = {a: v for a, v in now.items() if a not in coming and versions.compare(v, version) > 0}
    if newer:
        raise Refusal(f"{ring} holds {AGENT} {by_version(newer)}, newer than {version}: publish "
                      f"{versions.newest(list(newer.values()))} for {' '.join(sorted(coming))} instead "
                      "(every architecture the ring holds, one version)")
    lacking = sorted(arch for arch, v in after.items() if v != version)
    raise Refusal(f"{ring} holds {AGENT} {by_version({a: now[a] for a in lacking})}: publish {version} for "
                  f"{' '.join(lacking)} too, in the same command (every architecture the ring holds, one version)")


def by_version(by_arch: dict[str, str]) -> str:
    """"1.1 for amd64, 1.2 for arm64 armhf"."""
    grouped: dict[str, list[str]] = {}
    for arch, v in sorted(by_arch.items()):
        grouped.setdefault(v, []).append(arch)
    return ", ".join(f"{v} for {' '.join(a)}" for v, a in grouped.items())


def new_debs(debs: list[Deb], held: Held) -> list[Deb]:
    """The packages the ring does not hold yet at their version (an
    Architecture: all package is listed once for each architecture)."""
    return [d for d in debs
            if any(held.get((d.package, arch)) != d.version
                   for arch in (ARCHITECTURES if d.architecture == "all" else (d.architecture,)))]


def promote_into(rings: list[str], ring_versions: dict[str, str], version: str) -> Optional[str]:
    """The first ring after the first that does not hold VERSION."""
    for ring in rings[1:]:
        if ring_versions.get(ring) != version:
            return ring
    return None


def check_promote(before: str, before_held: Held, into: str, into_held: Held, version: str) -> bool:
    """Whether INTO must change (False: it holds VERSION already)."""
    source = agent_by_arch(before_held)
    if not source:
        raise Refusal(f"{before} holds no {AGENT} to promote")
    wrong = {arch: v for arch, v in source.items() if v != version}
    if wrong:
        raise Refusal(f"{before} holds {AGENT} {by_version(source)}, not {version} for {sorted(wrong)[0]}: "
                      f"only a version {before} holds is promoted")
    target = agent_by_arch(into_held)
    for arch, v in sorted(target.items()):
        if arch not in source:
            raise Refusal(f"{into} holds {AGENT} {v} for {arch}, which {before} lacks: publish {version} for {arch} first")
        if versions.compare(version, v) < 0:
            raise Refusal(f"{into} holds {v} for {arch}, newer than {version}: to go back, use rollback {into} {version}")
    return target != source


def rings_lacking_keyring(rings: list[str], held: dict[str, Held], newest: str) -> list[str]:
    """Every ring carries the newest keyring package, however it came to
    be: a ring added later would otherwise strand its screens at the next
    change of key."""
    if not newest:
        return list(rings)
    return [ring for ring in rings if keyring_version(held.get(ring, {})) != newest]


@dataclass
class RingsChange:
    dropped: list[str]   # each empty of the agent
    reordered: bool      # the rings that hold the agent, in another order


def check_rings_change(old: list[str], new: list[str], held: dict[str, Held], reorder: bool = False) -> RingsChange:
    """The order of the rings that hold the agent is the rollout's: a
    release reaches each through the gate of the one before, and the first
    takes every publish. A ring added anywhere, or an empty one dropped,
    leaves that order; moving a ring that holds the agent changes which
    screens get a release unwatched, so it takes --reorder."""
    dropped = [ring for ring in old if ring not in new]
    for ring in dropped:
        if agent_by_arch(held.get(ring, {})):
            raise Refusal(f"{ring} holds packages: it cannot be dropped")
    before = [ring for ring in old if agent_by_arch(held.get(ring, {}))]
    after = [ring for ring in new if ring in before]
    if after != before and not reorder:
        i = next(n for n, (a, b) in enumerate(zip(after, before)) if a != b)
        what = (f"{after[0]} would take the next publish, ungated" if i == 0 else
                f"{after[i]} would take a release from {after[i - 1]} before {before[i]} ran it")
        raise Refusal(f"{' '.join(before)} hold {AGENT} in this order, the rollout's: with {' '.join(new)}, "
                      f"{what}; give --reorder to change the order anyway")
    return RingsChange(dropped, after != before)


def ring_versions_prom(rings: list[str], ring_versions: dict[str, str], published: list[str]) -> str:
    """The file Prometheus scrapes: what each ring's screens should run,
    and the rank of every version, since PromQL cannot compare versions."""
    lines = ["# HELP quorvella_ring_version_info The agent version each ring's suite holds: the version its screens should run.",
             "# TYPE quorvella_ring_version_info gauge"]
    lines += [f'quorvella_ring_version_info{{ring="{r}",version="{ring_versions[r]}"}} 1' for r in rings if ring_versions.get(r)]
    lines += ["# HELP quorvella_version_rank The order of every agent version the repository has published, 1 for the oldest (dpkg --compare-versions).",
              "# TYPE quorvella_version_rank gauge"]
    lines += [f'quorvella_version_rank{{version="{v}"}} {n}' for n, v in enumerate(versions.ordered(published), 1)]
    return "\n".join(lines) + "\n"


@dataclass
class State:
    """What a change is judged by: the rings, the keys that sign them, what
    each holds, the history, the keys' public parts."""
    rings: list[str]
    keys: list[str]
    held: dict[str, Held]
    history: str
    keyring: bytes


def keys_of_distributions(text: str) -> list[str]:
    """The keys conf/distributions names (every ring is signed by the same)."""
    for line in text.splitlines():
        if line.startswith("SignWith:"):
            return line.split()[1:]
    return []


def differences(before: State, after: State) -> list[str]:
    """What a change changes, a line each; none: it changes nothing, and
    the repository stays as it is, signatures and all."""
    lines = []
    if before.rings != after.rings:
        lines.append(f"the rings: {' '.join(before.rings)} -> {' '.join(after.rings)}")
    if before.keys != after.keys:
        lines.append(f"signed by: {' '.join(before.keys) or 'no key'} -> {' '.join(after.keys)}")
    elif before.keyring != after.keyring:
        lines.append(f"{KEYRING_NAME}: the keys' public parts change")
    for ring in after.rings + [r for r in before.rings if r not in after.rings]:
        old, new = before.held.get(ring, {}), after.held.get(ring, {})
        for package, arch in sorted(set(old) | set(new)):
            if old.get((package, arch)) != new.get((package, arch)):
                lines.append(f"{ring}|{COMPONENT}|{arch}: {package} {old.get((package, arch)) or '(none)'} -> "
                             f"{new.get((package, arch)) or '(none)'}")
    if before.history != after.history:
        added = after.history[len(before.history):] if after.history.startswith(before.history) else ""
        lines += [f"history: {line}" for line in added.splitlines()] or ["history: rewritten"]
    return lines


@dataclass
class Leftovers:
    """What lies beside the repository's path, as a run killed midway (or
    an older version of this tool) may have left it."""
    served: str                  # "link" to an existing generation, "directory", or "missing"
    current: str                 # the generation the link names ("" unless served is "link")
    generations: list[str] = field(default_factory=list)  # finished trees, oldest first
    new: bool = False            # a copy being built
    old: bool = False            # a repository moved aside (older tool, or a filesystem without exchange)
    link: str = ""               # "" none, "link" a link made ready, "directory" the tree it replaced
    link_to: str = ""            # the generation the link made ready names


@dataclass
class Recovery:
    """What the next run does: PUT (a generation, or "new" or "old") is
    made what the path serves; every name in REMOVE goes; SAID is the line
    that tells the operator."""
    put: str
    remove: list[str]
    said: str


def recovery(found: Leftovers) -> Recovery:
    """A generation is named only once it is complete, and the path is
    switched from one to another by one rename: whatever the path serves
    is whole, and only what it does not serve is removed. Served nothing
    (killed mid-init, or by an older tool between its two renames): the
    newest complete tree is put in place."""
    extra = (["new"] if found.new else []) + (["old"] if found.old else []) + (["link"] if found.link else [])
    if found.served != "missing":
        keep = found.current if found.served == "link" else ""
        stale = [g for g in found.generations if g != keep]
        remove = extra + stale
        if not remove:
            return Recovery("", [], "")
        newer = [g for g in stale if keep and _generation_number(g) > _generation_number(keep)]
        if found.new or found.link == "link" or newer or found.served == "directory":
            said = "a run was killed before it put its result in place; the repository is as it was, its unfinished copy removed"
        else:
            said = "a run was killed after it put its result in place; removed the old copy it left"
        return Recovery("", remove, said)
    if found.link == "link" and found.link_to in found.generations:
        put, said = found.link_to, "a run was killed between its two final steps; put its finished result in place"
    elif found.old and found.new:
        put, said = "new", "a run was killed between its two final steps; put its finished result in place"
    elif found.old:
        put, said = "old", "a run was killed with the repository moved aside; put it back as it was"
    elif found.generations:
        put, said = found.generations[-1], "a run was killed before the repository was served; put its newest whole copy in place"
    elif found.new:
        return Recovery("", ["new"], "a run making the repository was killed before it finished; its unfinished copy removed")
    else:
        return Recovery("", [], "")
    names = extra + found.generations
    return Recovery(put, [n for n in names if n != put], said)


GENERATION_PREFIX = "gen"


def _generation_number(name: str) -> int:
    return int(name[len(GENERATION_PREFIX):])


def generation_of(name: str, entry: str) -> str:
    """The generation ENTRY (a name beside the repository NAME) holds, or
    "" when it is none."""
    match = re.fullmatch(rf"\.{re.escape(name)}\.({GENERATION_PREFIX}[0-9]{{1,12}})", entry)
    return match.group(1) if match else ""


def generations_in_order(found: list[str]) -> list[str]:
    return sorted(found, key=_generation_number)


def next_generation(found: list[str]) -> str:
    return f"{GENERATION_PREFIX}{max([_generation_number(g) for g in found], default=0) + 1}"


# --- by-hash ---------------------------------------------------------------------

# reprepro 5.3 (Debian 12's) writes no by-hash files: they are added after
# its export. apt fetches the index files by the hash its InRelease names,
# so a screen whose update spans a publish gets the files of the InRelease
# it read. An index file stops being named by the newest Release at a
# publish; it is kept this long after, and at most this many of them in
# each directory (newest first).
BY_HASH_FIELD = "Acquire-By-Hash: yes"
BY_HASH_KEEP_SECONDS = 6 * 3600
BY_HASH_KEEP_OLD = 16
BY_HASH_TYPE = "SHA256"  # the strongest reprepro lists, so the one apt asks for


def release_indexes(text: str) -> list[tuple[str, str]]:
    """(hash, path) of every file the Release's SHA256 field lists."""
    found, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line == f"{BY_HASH_TYPE}:"
            continue
        parts = line.split()
        if inside and len(parts) == 3 and re.fullmatch(r"[0-9a-f]{64}", parts[0]):
            found.append((parts[0], parts[2]))
    return found


def with_by_hash(text: str) -> str:
    """The Release with apt told to fetch by hash: the field before the
    first list of hashes, once."""
    lines = text.splitlines(keepends=True)
    if any(line.rstrip("\n") == BY_HASH_FIELD for line in lines):
        return text
    at = next((n for n, line in enumerate(lines) if line.rstrip("\n") in ("MD5Sum:", "SHA1:", "SHA256:")), len(lines))
    return "".join(lines[:at] + [BY_HASH_FIELD + "\n"] + lines[at:])


def by_hash_to_remove(found: dict[str, float], named: set[str], now: float) -> list[str]:
    """The files of one by-hash directory (name -> when the Release last
    named it) that go: neither named now nor among the few named lately."""
    old = sorted((name for name in found if name not in named), key=lambda name: found[name], reverse=True)
    recent = [name for name in old if now - found[name] < BY_HASH_KEEP_SECONDS][:BY_HASH_KEEP_OLD]
    return sorted(name for name in old if name not in recent)
