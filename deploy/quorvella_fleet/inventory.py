"""The inventory: one screen a line, "INSTANCE RING RELEASE [SITE [MODE]]",
# starting a comment. From it come Prometheus' scrape targets (the pulled
screens) and the rules recording which screens should exist (all of
them)."""
import json
import re
from dataclasses import dataclass
from typing import Optional

from . import names
from .errors import Refusal

SITE = re.compile(r"[A-Za-z0-9._-]+")


@dataclass
class Screen:
    instance: str
    ring: str
    release: str
    site: str = "-"
    mode: str = "pull"


def _why_bad(fields: list[str], rings: Optional[list[str]]) -> str:
    if not 3 <= len(fields) <= 5:
        return 'want "INSTANCE RING RELEASE [SITE [MODE]]"'
    instance, ring, release = fields[:3]
    site = fields[3] if len(fields) >= 4 else "-"
    mode = fields[4] if len(fields) == 5 else "pull"
    if mode not in ("pull", "push"):
        return "mode is pull or push"
    if mode == "pull" and not names.is_address(instance):
        return "not host:port"
    if mode == "push" and not names.is_screen_name(instance):
        return "not a screen name (letters, digits, '.' and '-', at most 63, as its credentials)"
    if not names.is_ring_name(ring):
        return "ring is a lower-case letter, then letters, digits and -"
    if rings is not None and ring not in rings:
        return f"no such ring in the repository (the rings are {' '.join(rings)})"
    if not release.isdigit() or not release.isascii():
        return "release is a Debian release number"
    if not SITE.fullmatch(site):
        return "site is letters, digits, . _ -"
    return ""


def parse(text: str, rings: Optional[list[str]] = None) -> list[Screen]:
    """The screens, checked; RINGS, when given, are the only rings a screen
    may follow. A bad line refuses the whole inventory, naming the first
    bad line and how many others there are."""
    screens: list[Screen] = []
    seen: set[str] = set()
    bad: list[str] = []
    for number, raw in enumerate(text.splitlines(), 1):
        fields = raw.split("#", 1)[0].split()
        if not fields:
            continue
        why = _why_bad(fields, rings) or ("screen listed twice" if fields[0] in seen else "")
        if why:
            bad.append(f"line {number}: {why}: {raw.strip()}")
            continue
        seen.add(fields[0])
        screens.append(Screen(fields[0], fields[1], fields[2], *fields[3:5]))
    if bad:
        more = f" (and {len(bad) - 1} more bad lines)" if len(bad) > 1 else ""
        raise Refusal(f"inventory {bad[0]}{more}")
    return screens


def targets_json(screens: list[Screen]) -> str:
    """One target group per (ring, release, site) of pulled screens, in the
    order the inventory first names them; pushed screens have none."""
    groups: dict[tuple[str, str, str], list[str]] = {}
    for screen in screens:
        if screen.mode == "pull":
            groups.setdefault((screen.ring, screen.release, screen.site), []).append(screen.instance)
    parts = []
    for (ring, release, site), targets in groups.items():
        labels = json.dumps({"ring": ring, "release": release, "site": site})
        parts.append(f"  {{\"targets\": {json.dumps(targets)}, \"labels\": {labels}}}")
    return "[" + ",".join("\n" + p for p in parts) + "\n]\n"


def rules_yaml(screens: list[Screen]) -> str:
    """One constant rule a screen: 5,000 cost Prometheus a few milliseconds
    a minute, and the inventory stays the one source."""
    lines = ["# Made by quorvella-fleet inventory: the screens that should exist.",
             "groups:", "  - name: quorvella-inventory", "    rules:"]
    for s in screens:
        lines += ["      - record: quorvella:inventory_screen:info", "        expr: vector(1)",
                  f"        labels: {{instance: \"{s.instance}\", ring: \"{s.ring}\", release: \"{s.release}\", site: \"{s.site}\"}}"]
    if not screens:
        lines.append("      []")  # an empty inventory still makes a valid group
    return "\n".join(lines) + "\n"
