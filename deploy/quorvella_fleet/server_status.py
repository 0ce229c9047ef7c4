"""What status says of a fleet server, from plain data: each unit's state
as systemd reports it and its last journal line, the Alertmanager
configuration's text, Prometheus' counts, and in a pair what this
server's Alertmanager and the peer's Prometheus answer."""
import json
from dataclasses import dataclass
from typing import Optional

from .server_files import ALERTMANAGER, ALERTMANAGER_CONFIG, receivers_unset


@dataclass(frozen=True)
class UnitState:
    unit: str
    active: str  # systemd's ActiveState: active, failed, inactive, activating, ...
    sub: str
    enabled: str  # UnitFileState
    last_line: str = ""


def unit_line(state: UnitState) -> str:
    if state.active == "active":
        return f"{state.unit}: active ({state.sub})" + ("" if state.enabled == "enabled" else f", {state.enabled or 'not enabled'}")
    why = f": {state.last_line}" if state.last_line else ""
    if state.active == "failed" or state.sub == "auto-restart":
        return f"{state.unit}: failing{why}"
    return f"{state.unit}: {state.active or 'unknown'} ({state.sub or 'not loaded'}){why}"


def receivers_line(alertmanager_text: Optional[str]) -> str:
    if alertmanager_text is None:
        return f"alerts: no {ALERTMANAGER_CONFIG}: run quorvella-fleet setup"
    if receivers_unset(alertmanager_text):
        return (f"alerts: reach nobody yet: the receivers in {ALERTMANAGER_CONFIG} are still the package's "
                f"placeholders (replace-me.invalid); set them, then systemctl reload {ALERTMANAGER}")
    return f"alerts: sent to the receivers of {ALERTMANAGER_CONFIG}"


# What status counts, each as count by (ring) (SERIES).
COUNTS = (("in the inventory", "quorvella:inventory_screen:info"),
          ("reached", "quorvella:screen_reached == 1"),
          ("dark", "quorvella:screen_dark == 1"),
          ("silent", "quorvella:screen_silent == 1"),
          ("behind", "quorvella:screen_behind == 1"))


def counts_line(counts: Optional[dict[str, int]], url: str, error: str = "") -> str:
    if counts is None:
        return f"screens: not counted: Prometheus at {url} did not answer ({error})"
    return "screens: " + ", ".join(f"{counts.get(kind, 0)} {kind}" for kind, _ in COUNTS)


# --- a pair ----------------------------------------------------------------------------

def cluster_line(peer: str, answer: Optional[str], url: str, error: str = "") -> str:
    """Whether the peer's Alertmanager is in this one's cluster, from
    ANSWER, the text of this Alertmanager's /api/v2/status (None: it did
    not answer, for ERROR). Its cluster's peers name each member by its
    gossip address, this one's own among them."""
    if answer is None:
        return f"pair: not asked: Alertmanager at {url} did not answer ({error})"
    try:
        cluster = json.loads(answer).get("cluster") or {}
        members = [str(p.get("address", "")) for p in cluster.get("peers") or []]
        state = str(cluster.get("status", ""))
    except (ValueError, AttributeError):
        return f"pair: not asked: Alertmanager at {url} answered what is not its status"
    if state == "disabled":
        return (f"pair: this Alertmanager is in no cluster, though setup was given --peer {peer}: "
                f"it pages alone, and so does the peer's; run setup again")
    if any(member.rpartition(":")[0] == peer for member in members):
        return f"pair: the peer's Alertmanager ({peer}:9094) is in the cluster ({state}): the pair pages once"
    return (f"pair: the peer's Alertmanager ({peer}:9094) is not in the cluster ({state}; members: "
            f"{', '.join(members) or 'none'}): this one pages alone; is the peer up, its 9094 reachable from here?")


def peer_prometheus_line(peer: str, status: Optional[int], error: str = "") -> str:
    """The peer's Prometheus, by its /-/ready: STATUS the HTTP status it
    answered with, None where nothing answered (ERROR)."""
    url = f"http://{peer}:9090"
    if status == 200:
        return f"pair: the peer's Prometheus at {url} is ready"
    why = f"answered {status}" if status is not None else f"did not answer ({error})"
    return (f"pair: the peer's Prometheus at {url} {why}: this server alone keeps the fleet's samples, "
            f"and the wall is here alone")
