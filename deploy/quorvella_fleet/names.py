"""The names the fleet's files share, checked in one place: a screen's
name is a label value, a user name in an HTTP header and part of a query
string, so the inventory and the credentials take the same names."""
import re

from .errors import Refusal

SCREEN_NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9.-]{0,61}[A-Za-z0-9])?")
RING_NAME = re.compile(r"[a-z][a-z0-9-]{0,30}")
ADDRESS = re.compile(r"(?P<host>[A-Za-z0-9]([A-Za-z0-9.-]{0,61}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]):(?P<port>[0-9]+)")


def is_screen_name(name: str) -> bool:
    return bool(SCREEN_NAME.fullmatch(name))


def check_screen_name(name: str) -> str:
    if not is_screen_name(name):
        raise Refusal(f"not a screen name: {name!r} (letters, digits, '.' and '-', at most 63, as in the inventory)")
    return name


def is_ring_name(name: str) -> bool:
    return bool(RING_NAME.fullmatch(name))


def check_rings(rings: list[str]) -> list[str]:
    if not rings:
        raise Refusal("no ring named")
    seen: set[str] = set()
    for ring in rings:
        if not is_ring_name(ring):
            raise Refusal(f"{ring!r} is not a ring name: a lower-case letter, then lower-case letters, digits and -, at most 31")
        if ring in seen:
            raise Refusal(f"ring {ring} is named twice")
        seen.add(ring)
    return rings


def is_address(text: str) -> bool:
    match = ADDRESS.fullmatch(text)
    return bool(match) and 0 < int(match.group("port")) < 65536
