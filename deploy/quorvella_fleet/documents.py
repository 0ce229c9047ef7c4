"""list --json and status --json: the documents scripts read, built from
plain data. Their keys are kept as they are (docs/fleet.md lists them);
a change that would break a reader raises FORMAT."""
import json
import time
from dataclasses import dataclass
from typing import Optional

from .history import Entry
from .repository import Held
from .server_files import receivers_unset
from .server_status import COUNTS, UnitState

FORMAT = 1

# status' counts of screens, by the words the human output uses.
COUNT_KEYS = {"in the inventory": "inventory", "reached": "reached", "dark": "dark", "silent": "silent",
              "behind": "behind"}


# Every key of the documents, for the manual and for scripts: a path per
# key, [] a list's items, a capital word a name that is data.
LIST_KEYS = (
    ("format", "1; raised only by a change that would break a reader"),
    ("repository", "the repository's directory"),
    ("rings[]", "the rings in the rollout's order (only RING when named)"),
    ("rings[].name", "the ring"),
    ("rings[].packages.PACKAGE.ARCHITECTURE", "the version of PACKAGE the ring holds for ARCHITECTURE"),
    ("rings[].history[]", "each change of the agent the ring holds, oldest first"),
    ("rings[].history[].time", "when, in UTC: 2026-12-15T10:00:00Z"),
    ("rings[].history[].version", "the agent's version from then on"),
    ("rings[].history[].how", "publish, promote (with an override's reason), rollback, or found"),
)
STATUS_KEYS = (
    ("format", "1, as list's"),
    ("server", "null but on a server set up by setup"),
    ("server.services[]", "each of the server's services"),
    ("server.services[].unit", "the systemd unit"),
    ("server.services[].active", "systemd's ActiveState: active, failed, inactive, ..."),
    ("server.services[].sub", "systemd's SubState: running, auto-restart, ..."),
    ("server.services[].enabled", "systemd's UnitFileState: enabled, disabled, ..."),
    ("server.services[].last_line", "its last journal line when not active, else empty"),
    ("server.alerts", "the Alertmanager receivers: set, placeholders (reaching nobody) or missing"),
    ("repository", "the repository's directory; null on a server that has none yet"),
    ("rings[]", "the rings in the rollout's order"),
    ("rings[].name", "the ring"),
    ("rings[].agent", "the agent's version the ring holds, null for none"),
    ("rings[].keyring_package", "the keyring package's version, null for none"),
    ("rings[].signed_by[]", "each key of the repository's keyring whose signature of the ring verifies"),
    ("rings[].signed_by[].fingerprint", "the key's full fingerprint"),
    ("rings[].signed_by[].expires", "when it expires, in UTC, null for never"),
    ("screens", "null without a Prometheus to ask"),
    ("screens.prometheus", "the Prometheus asked"),
    ("screens.error", "null, or why it counted nothing"),
    ("screens.rings.RING", "the ring's screens, every ring of the repository first"),
    ("screens.rings.RING.inventory", "in the inventory"),
    ("screens.rings.RING.reached", "reached"),
    ("screens.rings.RING.dark", "dark"),
    ("screens.rings.RING.silent", "silent"),
    ("screens.rings.RING.behind", "behind the ring's version"),
)


@dataclass(frozen=True)
class RingState:
    name: str
    agent: str           # "" for none
    keyring_package: str  # "" for none
    signers: list[str]   # fingerprints of the keys whose signatures verify
    expiries: dict[str, str]  # fingerprint -> seconds since the epoch, "" for never


def dumps(document: dict) -> str:
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def packages_of(held: Held) -> dict[str, dict[str, str]]:
    """{package: {architecture: version}}, names in order."""
    packages: dict[str, dict[str, str]] = {}
    for (package, arch), version in sorted(held.items()):
        packages.setdefault(package, {})[arch] = version
    return packages


def list_document(directory: str, rings: list[str], held: dict[str, Held], entries: list[Entry]) -> dict:
    """RINGS in the rollout's order, each with its packages and its
    history, oldest first."""
    return {"format": FORMAT, "repository": directory,
            "rings": [{"name": ring, "packages": packages_of(held[ring]),
                       "history": [{"time": e.time, "version": e.version, "how": e.how}
                                   for e in entries if e.ring == ring]} for ring in rings]}


def expiry_of(seconds: str) -> Optional[str]:
    if not seconds:
        return None
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(seconds)))


def ring_document(ring: RingState) -> dict:
    return {"name": ring.name, "agent": ring.agent or None, "keyring_package": ring.keyring_package or None,
            "signed_by": [{"fingerprint": key, "expires": expiry_of(ring.expiries.get(key, ""))}
                          for key in ring.signers]}


def alerts_state(alertmanager_text: Optional[str]) -> str:
    if alertmanager_text is None:
        return "missing"
    return "placeholders" if receivers_unset(alertmanager_text) else "set"


def server_document(units: list[UnitState], alertmanager_text: Optional[str]) -> dict:
    return {"services": [{"unit": u.unit, "active": u.active, "sub": u.sub, "enabled": u.enabled,
                          "last_line": u.last_line} for u in units],
            "alerts": alerts_state(alertmanager_text)}


def screens_document(prometheus: str, rings: list[str], counts: Optional[dict[str, dict[str, int]]],
                     error: str = "") -> dict:
    """COUNTS: kind (as COUNTS names it) -> {ring: screens}; None when
    Prometheus did not answer, for ERROR. Every ring of the repository is
    there, then those only Prometheus knows."""
    if counts is None:
        return {"prometheus": prometheus, "error": error, "rings": {}}
    named = list(rings) + sorted({r for by_ring in counts.values() for r in by_ring} - set(rings))
    return {"prometheus": prometheus, "error": None,
            "rings": {ring: {COUNT_KEYS[kind]: counts.get(kind, {}).get(ring, 0) for kind, _ in COUNTS}
                      for ring in named}}


def status_document(server: Optional[dict], directory: Optional[str], rings: list[RingState],
                    screens: Optional[dict]) -> dict:
    """SERVER: None off a server set up by setup; DIRECTORY: None where it
    holds no repository; SCREENS: None without a Prometheus to ask."""
    return {"format": FORMAT, "server": server, "repository": directory,
            "rings": [ring_document(ring) for ring in rings], "screens": screens}
