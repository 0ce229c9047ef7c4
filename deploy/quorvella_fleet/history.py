"""A ring's history, kept in conf/history, one line per change of the
agent a ring holds: "TIME RING VERSION HOW", HOW being publish, promote
(with the override's reason), rollback or found (held before history was
kept)."""
import re
from dataclasses import dataclass

from . import names, versions
from .errors import Refusal

# An override's reason is the operator's own words, printed by list:
# anything but blank or a control character (C0, DEL, C1).
REASON = r"[^\x00-\x1f\x7f-\x9f]*[^\x00-\x20\x7f-\x9f][^\x00-\x1f\x7f-\x9f]*"
# A line as note() writes it.
LINE = re.compile(r"(?P<time>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z) (?P<ring>[^ ]+) (?P<version>[^ ]+) "
                  rf"(?P<how>publish|rollback|found|promote|promote \(overridden: {REASON}\))")


@dataclass
class Entry:
    time: str
    ring: str
    version: str
    how: str

    def line(self) -> str:
        return f"{self.time} {self.ring} {self.version} {self.how}"


def parse(text: str) -> list[Entry]:
    entries = []
    for line in text.splitlines():
        parts = line.split(" ", 3)
        if len(parts) >= 3:
            entries.append(Entry(parts[0], parts[1], parts[2], parts[3] if len(parts) == 4 else ""))
    return entries


def check(text: str) -> str:
    """Why TEXT is not a history this tool wrote ("" when it is): every
    line whole, as note() writes it, each ending in a newline."""
    if text and not text.endswith("\n"):
        return "does not end with a whole line"
    for number, line in enumerate(text.split("\n")[:-1], 1):
        found = LINE.fullmatch(line)
        if not found:
            return f"line {number} is not a change of a ring (TIME RING VERSION HOW)"
        if not names.is_ring_name(found.group("ring")):
            return f"line {number} names '{found.group('ring')}', which is not a ring name"
        if not versions.is_version(found.group("version")):
            return f"line {number} holds '{found.group('version')}', which is not a version"
    return ""


def is_reason(text: str) -> bool:
    """Whether an override's reason fits on its history line: one line,
    something in it, no control character."""
    return bool(re.fullmatch(REASON, text))


def of_ring(entries: list[Entry], ring: str) -> list[Entry]:
    return [e for e in entries if e.ring == ring]


def needs_entry(entries: list[Entry], ring: str, version: str) -> bool:
    """A change is noted once: when the ring's last noted version differs."""
    mine = of_ring(entries, ring)
    return bool(version) and (not mine or mine[-1].version != version)


def trail(entries: list[Entry], ring: str) -> list[str]:
    """The versions the ring can go back through, oldest first. A rollback
    to V unwinds the trail to V: the versions rolled back from are no
    longer on it, so a second rollback goes further back, never forward
    to the release the first one left."""
    versions: list[str] = []
    for entry in of_ring(entries, ring):
        if entry.how == "rollback" and entry.version in versions:
            del versions[versions.index(entry.version) + 1:]
        elif not versions or versions[-1] != entry.version:
            versions.append(entry.version)
    return versions


def rollback_target(entries: list[Entry], ring: str, current: str, wanted: str = "") -> str:
    """The version RING goes back to: WANTED if it ever held it, else the
    one before CURRENT on its trail."""
    held = [e.version for e in of_ring(entries, ring)]
    if wanted:
        if wanted not in held:
            named = " ".join(dict.fromkeys(held)) or "nothing"
            raise Refusal(f"{ring} never held {wanted} (held: {named}): a ring goes back only to a version its screens ran")
        return wanted
    versions = trail(entries, ring)
    if current in versions:
        place = len(versions) - 1 - versions[::-1].index(current)
        if place > 0:
            return versions[place - 1]
    elif versions:
        # Changed outside this tool: the last version noted is the one before.
        return versions[-1]
    raise Refusal(f"{ring} has no version before {current} to go back to (history: {' '.join(held) or 'none'}); "
                  f"name one it held: rollback {ring} VERSION")
