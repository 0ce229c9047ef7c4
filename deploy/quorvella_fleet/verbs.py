"""One function a verb: what it asks of the pure modules and of the thin
layer, in order."""
import dataclasses
import glob
import os
import shutil
import time
from typing import Optional

from . import actions, credentials, gate, history, inventory, names, repository, system, versions
from .actions import Repo, Settings
from .errors import Refusal
from .repository import AGENT, ARCHITECTURES, FLEET_PACKAGE, KEYRING_NAME


def say_held(repo: Repo) -> None:
    for ring in repo.rings:
        for (package, arch), version in sorted(repo.held[ring].items()):
            print(f"  {ring}|main|{arch}: {package} {version}")


# --- init, rings, keyring, sign ---------------------------------------------------

def init(settings: Settings, rings: list[str]) -> None:
    rings = names.check_rings(rings or settings.wanted_rings or list(repository.DEFAULT_RINGS))
    actions.change(settings, lambda repo: None, rings=rings, making=True)
    system.say(f"made the repository {os.path.abspath(settings.directory)} with the rings {' '.join(rings)}")


def rings_verb(settings: Settings, rings: list[str], reorder: bool = False, dry_run: bool = False) -> None:
    place = system.place_of(settings.directory)
    if not rings:
        actions.inspect(place, settings.wait)
        print(" ".join(actions.rings_of(place.path, settings)))
        return
    names.check_rings(rings)
    done = actions.change(dataclasses.replace(settings, wanted_rings=[]), lambda repo: None, rings=rings,
                          reorder=reorder, dry_run=dry_run)
    if dry_run:
        return
    if not done.changed:
        system.say(f"the rings are {' '.join(rings)} already: nothing changed")
        return
    say_held(done.repo)
    system.say(f"the rings are {' '.join(rings)}")
    if reorder or (done.repo.old_rings and done.repo.old_rings[0] != rings[0]):
        # The first ring takes every publish, ungated: said whenever it may
        # have changed.
        held = repository.ring_version(done.repo.held[rings[0]])
        system.say(f"the first ring is now {rings[0]}" + (f" (it holds {held})" if held else "")
                   + ": the next publish goes into it")


def keyring(settings: Settings) -> None:
    actions.change(settings, lambda repo: actions.publish_keyring(repo, always=True))


def sign(settings: Settings) -> None:
    actions.change(settings, lambda repo: None, always=True)
    system.say("every ring signed with " + " ".join(settings.keys))


# --- publish --------------------------------------------------------------------

def default_debs(project: str) -> list[str]:
    """The newest build-pkg/quorvellaagent_<version>_<arch>.deb of each
    architecture (the -dbgsym packages are other names), and the newest
    build-pkg/quorvella-fleet_<version>_all.deb."""
    chosen = []
    for package, arch in [(AGENT, arch) for arch in ARCHITECTURES] + [(FLEET_PACKAGE, "all")]:
        found = {system.deb_fields(deb)["Version"]: deb
                 for deb in glob.glob(os.path.join(project, "build-pkg", f"{package}_*_{arch}.deb"))}
        if found:
            chosen.append(found[versions.newest(list(found))])
    return chosen


def publish(settings: Settings, ring: str, paths: list[str], dry_run: bool = False) -> None:
    into = ring
    found: list[repository.Deb] = []
    new: list[repository.Deb] = []

    def work(repo: Repo) -> None:
        nonlocal into, found, new
        into = ring or repo.rings[0]
        if into not in repo.rings:
            raise Refusal(f"no such ring: {into} (the rings are {' '.join(repo.rings)})")
        if into != repo.rings[0] and repository.ring_version(repo.held[into]):
            before = repo.rings[repo.rings.index(into) - 1]
            raise Refusal(f"{into} takes a release from {before} by promote VERSION, gated on its screens; "
                          f"only the first ring, {repo.rings[0]}, takes a publish")
        debs = paths or (default_debs(settings.project) if settings.project else [])
        if not debs:
            raise Refusal("no package in build-pkg/ (scripts/package amd64, arm64, armhf)" if settings.project
                          else "name the packages to publish: quorvella-fleet publish DEB...")
        for path in debs:
            fields = system.deb_fields(path)
            found.append(repository.Deb(path, fields.get("Package", ""), fields.get("Version", ""), fields.get("Architecture", "")))
        repository.check_agent_debs(found, into, repo.held[into])
        new = repository.new_debs(found, repo.held[into])
        # The same file again: reprepro keeps it and refuses other bytes.
        actions.include(repo, into, [deb.path for deb in found])
        actions.note(repo, into, "publish")
    done = actions.change(settings, work, dry_run=dry_run)
    if dry_run:
        return
    if not new:
        system.say(f"{into} holds {', '.join(sorted({f'{d.package} {d.version}' for d in found}))} already"
                   + ("" if done.changed else ": nothing changed"))
    for deb in new:
        system.say(f"{deb.package} {deb.version} ({deb.architecture}) into {into}")
    if done.changed:
        say_held(done.repo)


# --- promote -------------------------------------------------------------------

def ask_gate(settings: Settings, before: str, version: str, soak: str, share: int, override: str) -> None:
    """Refuses unless the ring before ran VERSION long and well enough, or
    the operator overrides: then it says what it overrode, or what it could
    not check."""
    seconds = gate.seconds_of(soak)
    url = settings.prometheus
    if not url:
        if not override:
            raise Refusal(f"no Prometheus to ask whether {before} is healthy: give --prometheus URL "
                          "(or QUORVELLA_PROMETHEUS), or --override REASON")
        system.say(f"gate overridden ({override}): Prometheus was not asked about {before}")
        return
    answers: dict[str, list[str]] = {}
    try:
        for query in gate.queries(before, version, seconds, int(time.time())):
            answers[query.kind] = gate.instances_of(system.query(url, query.promql, query.at), url)
    except system.Unreachable as error:
        if not override:
            raise Refusal(f"Prometheus at {url} did not answer ({error}): check --prometheus, or --override REASON") from None
        system.say(f"gate overridden ({override}): Prometheus at {url} did not answer ({error}); "
                   f"nothing about {before} was checked")
        return
    except Refusal as refusal:
        if not override:
            raise
        system.say(f"gate overridden ({override}): {refusal}; nothing about {before} was checked")
        return
    verdict = gate.verdict(answers, before, version, soak, share)
    if verdict.passed:
        system.say(f"gate passed: {verdict.summary}")
        for screen, why in verdict.held:
            print(f"  tolerated: {screen} {why}")
    elif override:
        system.say(f"gate overridden ({override}): {verdict.summary}")
        for screen, why in verdict.held:
            print(f"  overridden: {screen} {why}")
    else:
        # The screens that hold the ring back, indented below the one line.
        held = "; ".join(f"{screen} {why}" for screen, why in verdict.held)
        for screen, why in verdict.held:
            print(f"  {screen} {why}")
        raise Refusal(f"the gate refuses: {verdict.summary}" + (f"; held back by: {held}" if held else ""))


def promote(settings: Settings, version: str, ring: str, soak: str, share_text: str, override: Optional[str],
            dry_run: bool = False) -> None:
    if override is not None and not override.strip():
        raise Refusal("--override needs a reason, for the record: --override 'canary watched by hand'")
    # The reason goes into the ring's history, one line the peer checks too.
    if override is not None and not history.is_reason(override):
        raise Refusal("--override's reason is one line without control characters: --override 'canary watched by hand'")
    if not versions.is_version(version):
        raise Refusal(f"'{version}' is not a version")
    gate.seconds_of(soak)
    share = gate.share_of(share_text)

    into, moved = ring, False

    def work(repo: Repo) -> None:
        nonlocal into, moved
        held_versions = {r: repository.ring_version(repo.held[r]) for r in repo.rings}
        into = ring or repository.promote_into(repo.rings, held_versions, version) or ""
        if not into:
            return
        if into not in repo.rings:
            raise Refusal(f"no such ring: {into} (the rings are {' '.join(repo.rings)})")
        place = repo.rings.index(into)
        if place == 0:
            raise Refusal(f"{into} is the first ring: a release enters it by publish")
        before = repo.rings[place - 1]
        if not repository.check_promote(before, repo.held[before], into, repo.held[into], version):
            return
        ask_gate(settings, before, version, soak, share, override or "")
        system.reprepro(repo.base, "copyfilter", into, before, f"Package (== {AGENT}), $Version (== {version})",
                        what=f"reprepro could not copy {version} from {before} to {into}")
        actions.read_held(repo)
        if repository.agent_by_arch(repo.held[into]) != repository.agent_by_arch(repo.held[before]):
            raise Refusal(f"{into} did not take {version} on every architecture")
        actions.note(repo, into, "promote" + (f" (overridden: {override})" if override else ""))
        moved = True
    done = actions.change(settings, work, dry_run=dry_run)
    if dry_run:
        return
    if moved:
        system.say(f"{into} now holds {version}")
    else:
        system.say(f"{into or 'every ring'} holds {version} already" + ("" if done.changed else ": nothing changed"))


# --- rollback --------------------------------------------------------------------

def rollback(settings: Settings, ring: str, wanted: str, dry_run: bool = False) -> None:
    target, current, moved = "", "", False

    def work(repo: Repo) -> None:
        nonlocal target, current, moved
        if ring not in repo.rings:
            raise Refusal(f"no such ring: {ring} (the rings are {' '.join(repo.rings)})")
        current = repository.ring_version(repo.held[ring])
        if not current:
            raise Refusal(f"{ring} holds no {AGENT} to roll back")
        entries = history.parse(system.read_text(os.path.join(repo.base, "conf/history")))
        target = history.rollback_target(entries, ring, current, wanted)
        if target == current:
            return
        debs = []
        for arch in sorted(repository.agent_by_arch(repo.held[ring])):
            found = glob.glob(os.path.join(repo.base, "pool", "*", "*", AGENT, f"{AGENT}_{target.split(':')[-1]}_{arch}.deb"))
            if not found:
                raise Refusal(f"the pool no longer holds {AGENT} {target} for {arch}")
            # reprepro includes from outside its pool only.
            debs.append(shutil.copy(found[0], repo.scratch))
        # reprepro never replaces a version with a lower one: the ring's
        # agent goes, and the old one comes in, in the same run.
        system.reprepro(repo.base, "remove", ring, AGENT, what=f"reprepro could not take {current} out of {ring}")
        actions.include(repo, ring, debs)
        actions.note(repo, ring, "rollback")
        moved = True
    done = actions.change(settings, work, dry_run=dry_run)
    if dry_run:
        return
    if moved:
        system.say(f"{ring} is back on {target} (from {current})")
    else:
        system.say(f"{ring} holds {target} already" + ("" if done.changed else ": nothing changed"))


# --- the verbs that only read ---------------------------------------------------------

def list_verb(settings: Settings, ring: str) -> None:
    place = system.place_of(settings.directory)
    actions.inspect(place, settings.wait)
    rings = actions.rings_of(place.path, settings)
    if ring and ring not in rings:
        raise Refusal(f"no such ring: {ring} (the rings are {' '.join(rings)})")
    listed = [ring] if ring else rings
    for name in listed:
        print(system.reprepro(place.path, "list", name, what=f"reprepro could not list {name}"), end="")
    entries = history.parse(system.read_text(os.path.join(place.path, "conf/history")))
    mine = sorted(e.line() for e in entries if e.ring in listed)
    if mine:
        print("history:")
        for line in mine:
            print(f"  {line}")


def status(settings: Settings) -> None:
    place = system.place_of(settings.directory)
    actions.inspect(place, settings.wait)
    rings = actions.rings_of(place.path, settings)
    keyring_path = os.path.join(place.path, KEYRING_NAME)
    expiries = system.keys_of_keyring(keyring_path)
    for ring in rings:
        held = repository.parse_listing(system.reprepro(place.path, "list", ring, what=f"reprepro could not list {ring}"))
        signed = system.signers(keyring_path, os.path.join(place.path, "dists", ring, "InRelease"))
        keys = ", ".join(f"{key} ({_expiry(expiries.get(key, ''))})" for key in signed) or "no key of the repository's keyring"
        print(f"{ring}: agent {repository.ring_version(held) or 'none'}, "
              f"keyring package {repository.keyring_version(held) or 'none'}, signed by {keys}")
    if not settings.prometheus:
        print("screens: no Prometheus to ask (--prometheus URL or QUORVELLA_PROMETHEUS)")
        return
    counts: dict[str, dict[str, int]] = {}
    for kind, promql in (("in the inventory", "count by (ring) (quorvella:inventory_screen:info)"),
                         ("reached", "count by (ring) (quorvella:screen_reached == 1)"),
                         ("dark", "count by (ring) (quorvella:screen_dark == 1)"),
                         ("silent", "count by (ring) (quorvella:screen_silent == 1)")):
        try:
            answer = system.query(settings.prometheus, promql, int(time.time()))
        except system.Unreachable as error:
            raise Refusal(f"Prometheus at {settings.prometheus} did not answer ({error}): the screens are not counted") from None
        for ring, value in gate.values_by(answer, settings.prometheus, "ring").items():
            counts.setdefault(ring, {})[kind] = value
    for ring in rings:
        got = counts.get(ring, {})
        print(f"{ring} screens: " + ", ".join(f"{got.get(kind, 0)} {kind}" for kind in
                                              ("in the inventory", "reached", "dark", "silent")))


def _expiry(seconds: str) -> str:
    if not seconds:
        return "never expires"
    return "expires " + time.strftime("%Y-%m-%d", time.gmtime(int(seconds)))


# --- screens and the inventory ---------------------------------------------------------

def screens_add(file: str, name: str, out: str, wait: float = system.DEFAULT_WAIT) -> None:
    names.check_screen_name(name)
    if out and os.path.lexists(out):
        raise Refusal(f"{out} exists: give -o a new file")
    # Hashed before the lock, which is held only to read, check and write.
    password = system.new_password()
    hashed = system.crypt_sha512(password)
    with system.locked(file, wait):
        updated = credentials.with_screen(system.read_text(file), name, hashed)
        if out:
            system.write_secret(out, password + "\n")
        elif not system.out_whole(password + "\n"):
            # Credentials nobody was told of would let nobody in.
            raise Refusal(f"could not write {name}'s password to standard output: nothing changed (or use -o FILE)")
        try:
            system.write_credentials(file, updated)
        except BaseException:
            if out:
                os.unlink(out)
            raise
    if out:
        system.say(f"{name} may write; its password is in {out}")


def screens_revoke(file: str, name: str, wait: float = system.DEFAULT_WAIT) -> None:
    with system.locked(file, wait):
        system.write_credentials(file, credentials.without_screen(system.read_text(file), name, file))
    system.say(f"{name} may no longer write")


def screens_list(file: str) -> None:
    for name in credentials.names_in(system.read_text(file)):
        print(name)


def inventory_verb(source: str, text: str, rings: Optional[list[str]], targets: str, rules: str,
                   wait: float = system.DEFAULT_WAIT) -> None:
    screens = inventory.parse(text, rings)
    made = inventory.targets_json(screens)
    if targets:
        system.update_file(targets, lambda _: made, wait)
    else:
        print(made, end="")
    if rules:
        system.update_file(rules, lambda _: inventory.rules_yaml(screens), wait)
