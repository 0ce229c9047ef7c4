"""What the repository holds and what may change in it, decided on plain
data: the rings, each ring's packages (as reprepro lists them), the
packages offered."""
from dataclasses import dataclass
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
    """What a run killed midway left beside the repository."""
    repository: bool  # the repository's own path exists
    new: bool         # the copy a run built
    old: bool         # the repository moved aside for the copy


def recovery(found: Leftovers) -> tuple[str, str]:
    """(action, what to say). The copy is moved aside only once it is
    complete, so an old one beside a missing repository means the copy is
    the finished result; a copy beside the repository is unfinished."""
    if found.repository:
        if found.old:
            return "drop-both", "a run was killed after it put its result in place; removed the old copy it left"
        if found.new:
            return "drop-both", "a run was killed before it finished; the repository is as it was, its unfinished copy removed"
        return "none", ""
    if found.old and found.new:
        return "finish", "a run was killed between its two final steps; put its finished result in place"
    if found.old:
        return "restore", "a run was killed with the repository moved aside; put it back as it was"
    if found.new:
        return "drop-both", "a run making the repository was killed before it finished; its unfinished copy removed"
    return "none", ""
