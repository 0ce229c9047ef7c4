"""What status says of a fleet server, from plain data: each unit's state
as systemd reports it and its last journal line, the Alertmanager
configuration's text, and Prometheus' counts."""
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
