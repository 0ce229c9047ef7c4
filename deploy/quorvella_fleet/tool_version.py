"""The tool's own version, for --version and the manual: the file the
package build writes beside the package (the Debian version), or, run from
the source tree, the newest entry of debian/changelog."""
import os
import re

VERSION_FILE = "version"
# A Debian version: what dpkg would take, nothing around it.
VERSION = r"[0-9][A-Za-z0-9.+~:-]*"


def from_version_file(text: str) -> str:
    line = text[:-1] if text.endswith("\n") else text
    return line if re.fullmatch(VERSION, line) else ""


def from_changelog(text: str) -> str:
    """The version of the first entry: "source (VERSION) suite; ..."."""
    first = text.split("\n", 1)[0]
    found = re.fullmatch(rf"[a-z0-9][a-z0-9.+-]* \(({VERSION})\) .*", first)
    return found.group(1) if found else ""


def read_or_empty(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read(4096)
    except (OSError, UnicodeDecodeError):
        return ""


def version_of(home: str) -> str:
    """HOME holds quorvella_fleet/: /usr/share/quorvella-fleet when
    installed, deploy/ in the source tree."""
    found = from_version_file(read_or_empty(os.path.join(home, VERSION_FILE)))
    found = found or from_changelog(read_or_empty(os.path.join(home, "..", "debian", "changelog")))
    return found or "unknown (no version file, no debian/changelog)"


def own_version() -> str:
    return version_of(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
