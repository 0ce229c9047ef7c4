"""list --json and status --json: what the human verbs read, gathered the
same way, printed as one document (documents builds it)."""
import os
import time
from typing import Optional

from . import actions, documents, gate, history, host, repository, server, server_status, system
from .actions import Settings
from .errors import Refusal
from .repository import KEYRING_NAME
from .server_files import ALERTMANAGER_CONFIG


def listed_rings(settings: Settings, ring: str) -> tuple[str, list[str]]:
    place = system.place_of(settings.directory)
    actions.inspect(place)
    rings = actions.rings_of(place.path, settings)
    if ring and ring not in rings:
        raise Refusal(f"no such ring: {ring} (the rings are {' '.join(rings)})")
    return place.path, [ring] if ring else rings


def held_by(base: str, ring: str) -> repository.Held:
    return repository.parse_listing(system.reprepro(base, "list", ring, what=f"reprepro could not list {ring}"))


def list_json(settings: Settings, ring: str) -> None:
    base, rings = listed_rings(settings, ring)
    held = {name: held_by(base, name) for name in rings}
    entries = history.parse(system.read_text(os.path.join(base, "conf/history")))
    named = os.path.abspath(settings.directory)
    print(documents.dumps(documents.list_document(named, rings, held, entries)), end="")


def ring_states(base: str, rings: list[str]) -> list[documents.RingState]:
    keyring_path = os.path.join(base, KEYRING_NAME)
    expiries = system.keys_of_keyring(keyring_path)
    states = []
    for ring in rings:
        held = held_by(base, ring)
        signed = system.signers(keyring_path, os.path.join(base, "dists", ring, "InRelease"))
        states.append(documents.RingState(ring, repository.ring_version(held), repository.keyring_version(held),
                                          signed, expiries))
    return states


def screen_counts(url: str) -> dict[str, dict[str, int]]:
    """Kind -> {ring: screens}, as status counts them."""
    now = int(time.time())
    return {kind: gate.values_by(system.query(url, f"count by (ring) ({promql})", now), url, "ring")
            for kind, promql in server_status.COUNTS}


def screens_of(url: str, rings: list[str]) -> Optional[dict]:
    if not url:
        return None
    try:
        return documents.screens_document(url, rings, screen_counts(url))
    except system.Unreachable as error:
        return documents.screens_document(url, rings, None, f"Prometheus at {url} did not answer ({error})")
    except Refusal as refusal:
        return documents.screens_document(url, rings, None, str(refusal))


def status_json(settings: Settings) -> None:
    here = server.is_set_up()
    served = None
    if here:
        served = documents.server_document(server.unit_states(), host.read_or_none(ALERTMANAGER_CONFIG))
    directory: Optional[str] = None
    rings: list[documents.RingState] = []
    # A server set up before its repository was made: said, not refused.
    if not here or os.path.isdir(os.path.join(settings.directory, "dists")):
        base, names = listed_rings(settings, "")
        directory, rings = os.path.abspath(settings.directory), ring_states(base, names)
    screens = screens_of(settings.prometheus, [r.name for r in rings])
    print(documents.dumps(documents.status_document(served, directory, rings, screens)), end="")
