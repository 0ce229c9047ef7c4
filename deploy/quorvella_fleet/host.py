"""The thin layer of a fleet server's setup and status: reading and
writing the host's files, systemctl, journalctl, dpkg-query, nginx -t and
openssl. Nothing here decides."""
import glob
import grp
import hashlib
import os
import subprocess
from typing import Optional

from . import system
from .errors import Refusal
from .server_files import Wanted
from .server_plan import Found


def found(paths: list[str]) -> dict[str, Found]:
    result = {}
    for path in paths:
        if os.path.islink(path):
            result[path] = Found(link=os.readlink(path))
        elif os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                result[path] = Found(text=f.read())
    return result


def read_or_none(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


def texts(pattern: str) -> dict[str, str]:
    return {path: read_or_none(path) or "" for path in sorted(glob.glob(pattern)) if os.path.isfile(path)}


def md5_of(path: str) -> str:
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    except FileNotFoundError:
        return ""


def shipped_md5(package: str, path: str) -> str:
    """The checksum dpkg recorded for a conffile, "" when it has none."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", package], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    for line in done.stdout.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] == path:
            return parts[1]
    return ""


def put(w: Wanted, wait: float = system.DEFAULT_WAIT) -> bool:
    """W written whole; False for a seed found written meanwhile (by
    screens add or inventory, under the file's lock), which stays."""
    os.makedirs(os.path.dirname(w.path), exist_ok=True)
    if w.link:
        new = w.path + ".new"
        if os.path.lexists(new):
            os.unlink(new)
        os.symlink(w.link, new)
        os.replace(new, w.path)
        return True
    if w.seed:
        with system.locked(w.path, wait):
            if os.path.lexists(w.path):
                return False
            system.write_whole(w.path, w.text.encode(), w.mode, w.group)
            return True
    system.write_whole(w.path, w.text.encode(), w.mode, w.group)
    return True


def remove(path: str, with_directory: bool) -> None:
    """PATH gone; WITH_DIRECTORY, its directory too once nothing else is
    in it."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    if with_directory:
        try:
            os.rmdir(os.path.dirname(path))
        except OSError:
            pass  # something else is in it: not ours to remove


def alt_names_text(cert: str, key: str) -> Optional[str]:
    """What openssl says of CERT's subjectAltName; None where the
    certificate or its key is missing. A certificate openssl cannot read
    says nothing."""
    if not (os.path.isfile(cert) and os.path.isfile(key)):
        return None
    try:
        done = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", cert],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    except FileNotFoundError:
        return ""  # making the certificate anew says what is missing
    return done.stdout.decode(errors="replace") if done.returncode == 0 else ""


def self_signed(name: str, alt_names: list[str], cert: str, key: str) -> None:
    os.makedirs(os.path.dirname(cert), mode=0o755, exist_ok=True)
    system.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "3650", "-subj", f"/CN={name}", "-addext", "subjectAltName=" + ",".join(alt_names),
                "-keyout", key + ".new", "-out", cert + ".new"], f"openssl could not make a certificate for {name}")
    os.chmod(key + ".new", 0o600)
    os.chmod(cert + ".new", 0o644)
    os.replace(key + ".new", key)
    os.replace(cert + ".new", cert)


def systemctl(*args: str) -> None:
    system.run(["systemctl", *args], f"systemctl {' '.join(args)} failed")


def show(unit: str) -> dict[str, str]:
    done = subprocess.run(["systemctl", "show", "-p", "ActiveState,SubState,UnitFileState,LoadState", unit],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    props = {}
    for line in done.stdout.decode(errors="replace").splitlines():
        key, _, value = line.partition("=")
        props[key] = value
    return props


def last_journal_line(unit: str) -> str:
    """The unit's own last word (why it ended, as a rule), else systemd's
    last line about it."""
    for match in (f"_SYSTEMD_UNIT={unit}", f"--unit={unit}"):
        done = subprocess.run(["journalctl", match, "-n", "1", "-o", "cat", "--no-pager", "-q"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
        lines = [line for line in done.stdout.decode(errors="replace").splitlines() if line.strip()]
        if lines:
            return lines[-1].strip()
    return ""


def nginx_test() -> None:
    system.run(["nginx", "-t", "-q"], "nginx refuses its configuration with the fleet's site")
