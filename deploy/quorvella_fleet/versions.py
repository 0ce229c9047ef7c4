"""Debian's order of versions, which is neither the order of the strings
nor the order of publishing (1.10~rc1 < 1.10 < 1.10+qa1)."""
import functools
import re

import apt_pkg

VERSION_PATTERN = re.compile(r"[0-9][A-Za-z0-9.+~:-]*")


def _ready() -> None:
    # Cheap, and apt_pkg refuses to compare before it.
    apt_pkg.init_system()


def compare(a: str, b: str) -> int:
    _ready()
    result = apt_pkg.version_compare(a, b)
    return (result > 0) - (result < 0)


def ordered(versions: list[str]) -> list[str]:
    """Distinct versions, oldest first."""
    return sorted(set(versions), key=functools.cmp_to_key(compare))


def newest(versions: list[str]) -> str:
    return ordered(versions)[-1] if versions else ""


def is_version(text: str) -> bool:
    return bool(VERSION_PATTERN.fullmatch(text))
