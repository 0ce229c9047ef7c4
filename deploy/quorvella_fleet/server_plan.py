"""What a setup changes, decided by comparing the files it wants with what
the host holds; and what a host's own configuration has that setup must
not override. Plain data in, plain data out."""
import re
from dataclasses import dataclass
from typing import Optional

from .server_files import Wanted


@dataclass(frozen=True)
class Found:
    """A path as the host holds it: a file's text, or a link's target."""
    text: Optional[str] = None
    link: Optional[str] = None


@dataclass(frozen=True)
class Change:
    wanted: Wanted
    how: str  # "new", "changed" or "removed"


def _held(now: Optional[Found]) -> bool:
    return now is not None and (now.text is not None or now.link is not None)


def plan(wanted: list[Wanted], found: dict[str, Found], own: dict[str, tuple[str, ...]]) -> list[Change]:
    """The files to write: those missing, and those not seeds whose text or
    target differs. A seed the operator changed stays theirs. Then the
    files to remove: those of OWN (setup's own, each with the units that
    read it) that the host holds and these options no longer want."""
    changes = []
    for w in wanted:
        now = found.get(w.path)
        if not _held(now):
            changes.append(Change(w, "new"))
        elif w.seed:
            continue
        elif w.link:
            if now.link != w.link:
                changes.append(Change(w, "changed"))
        elif now.link is not None or now.text != w.text:
            changes.append(Change(w, "changed"))
    kept = {w.path for w in wanted}
    for path, units in own.items():
        if path not in kept and _held(found.get(path)):
            changes.append(Change(Wanted(path, units=units), "removed"))
    return changes


def describe(changes: list[Change]) -> list[str]:
    if not changes:
        return ["nothing to change"]
    lines = []
    for c in changes:
        if c.how == "removed":
            lines.append(f"removed: {c.wanted.path}")
            continue
        what = f"link to {c.wanted.link}" if c.wanted.link else "written"
        lines.append(f"{c.how}: {c.wanted.path} ({what})")
    return lines


def alt_names(openssl_text: str) -> frozenset[str]:
    """A certificate's subjectAltName as `openssl x509 -noout -ext
    subjectAltName` prints it ("X509v3 Subject Alternative Name:", then
    "DNS:a, IP Address:127.0.0.1"), in the spelling -addext takes ("IP:").
    Nothing printed, or a certificate without the extension: none."""
    names = set()
    for line in openssl_text.splitlines():
        if "Subject Alternative Name" in line:
            continue
        for name in line.split(","):
            name = name.strip()
            if name.startswith("IP Address:"):
                name = "IP:" + name[len("IP Address:"):]
            if name:
                names.add(name)
    return frozenset(names)


def certificate_change(wanted: frozenset[str], held: Optional[frozenset[str]]) -> str:
    """What becomes of the self-signed certificate: "new" without one (or
    its key: HELD is None), "remade" when it is for other names than the
    options want (another --name, an --address added or gone), "" when it
    fits. Screens check the name, so one for the old name is of no use."""
    if held is None:
        return "new"
    return "" if held == wanted else "remade"


def units_to_restart(changes: list[Change]) -> list[str]:
    units: list[str] = []
    for c in changes:
        for unit in c.wanted.units:
            if unit not in units:
                units.append(unit)
    return units


# --- the host's own configuration ----------------------------------------------------

def _directives(text: str) -> str:
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


LISTEN = re.compile(r"(?:^|[\s;{])listen\s+([^;]*);")


def listens_on_443(text: str) -> bool:
    for args in LISTEN.findall(_directives(text)):
        address = args.split()[0] if args.split() else ""
        if address == "443" or address.endswith(":443"):
            return True
    return False


def listen_addresses(text: str) -> frozenset[str]:
    return frozenset(args.split()[0] for args in LISTEN.findall(_directives(text)) if args.split())


def nginx_restarts(held_site: Optional[str], wanted_site: str) -> bool:
    """Whether nginx must restart, not reload, to take up the fleet's
    site: a reload binds the new addresses while the old are still bound,
    and the kernel refuses 127.0.1.1:443 beside *:443 (either way round);
    nginx then logs it and keeps serving the old site. HELD_SITE: the
    site nginx has now, None when it has none enabled."""
    return held_site is not None and listen_addresses(held_site) != listen_addresses(wanted_site)


def nginx_conflicts(sites: dict[str, str], ours: set[str]) -> list[str]:
    """Refusals for every other enabled nginx file that serves port 443:
    two sites there would share it by server_name, and a screen or apt
    that reaches the server by its address could land on either."""
    return [f"{path} already serves port 443: disable that site, or serve the fleet there yourself"
            for path, text in sorted(sites.items())
            if path not in ours and listens_on_443(text)]


def _args(default_text: str) -> str:
    for line in _directives(default_text).splitlines():
        m = re.fullmatch(r'\s*ARGS\s*=\s*"?([^"]*)"?\s*', line)
        if m:
            return m.group(1).strip()
    return ""


def service_conflicts(unit: str, default_file: str, default_text: str, dropins: dict[str, str],
                      ours: str) -> list[str]:
    """A unit already started otherwise: flags in its defaults file, or
    another drop-in that sets its command. Setup's drop-in would silently
    drop them."""
    found = []
    if _args(default_text):
        found.append(f"{default_file} gives {unit} flags of its own (ARGS=\"{_args(default_text)}\"): "
                     "the fleet's drop-in would replace them; empty ARGS there first")
    for path, text in sorted(dropins.items()):
        if path != ours and re.search(r"^\s*ExecStart\s*=", _directives(text), re.M):
            found.append(f"{path} sets how {unit} starts: the fleet's drop-in would fight it; remove it first")
    return found


def prometheus_config_conflicts(path: str, shipped_md5: str, current_md5: str) -> list[str]:
    """Debian's prometheus.yml as the operator left it: the one the
    package shipped scrapes Prometheus itself and nothing else, and the
    fleet's configuration replaces it; one the operator changed holds
    scrapes the fleet's would silently drop."""
    if shipped_md5 and current_md5 and shipped_md5 != current_md5:
        return [f"{path} is configured otherwise (changed since it was installed): the fleet's Prometheus "
                "would drop its jobs; move them into a Prometheus of their own or restore the file first"]
    return []
