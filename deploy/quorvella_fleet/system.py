"""The thin layer: every call to reprepro, gpg, dpkg-deb, openssl and
Prometheus, and every change to a file. Nothing here decides; it runs
commands and reports what they said, as one line when they fail."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Optional

from . import signing
from .errors import Refusal

# A test's way to stop the tool dead between two steps, as a power cut or
# an operator's kill -9 would.
KILL_AT_VARIABLE = "QUORVELLA_FLEET_KILL_AT"


def step(name: str) -> None:
    if os.environ.get(KILL_AT_VARIABLE) == name:
        os.kill(os.getpid(), signal.SIGKILL)


def say(text: str) -> None:
    print(f"quorvella-fleet: {text}", flush=True)


def run(argv: list[str], what: str, input_bytes: Optional[bytes] = None) -> bytes:
    """ARGV's standard output; its failure refused with WHAT and the last
    line it wrote to stderr."""
    try:
        done = subprocess.run(argv, input=input_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=None if input_bytes is not None else subprocess.DEVNULL, check=False)
    except FileNotFoundError:
        raise Refusal(f"{what}: {argv[0]} is not installed (scripts/install-deps fleet)") from None
    if done.returncode != 0:
        lines = [line for line in done.stderr.decode(errors="replace").splitlines() if line.strip()]
        raise Refusal(f"{what} ({argv[0]} said: {lines[-1].strip() if lines else f'exit status {done.returncode}'})")
    return done.stdout


# --- files -------------------------------------------------------------------

def write_whole(path: str, data: bytes, mode: int = 0o644) -> None:
    """The file is replaced whole: a reader sees the old or the new one."""
    new = path + ".new"
    fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(new, path)


def read_text(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@dataclass
class Place:
    """Where a repository lives: DIR itself (a link followed, so that the
    swap replaces what the web server serves), its lock and the two names
    a run uses beside it."""
    path: str
    lock: str
    new: str
    old: str


def place_of(directory: str) -> Place:
    path = os.path.abspath(directory.rstrip("/") or "/")
    if os.path.islink(path):
        path = os.path.realpath(path)
    parent, name = os.path.split(path)
    if not os.path.isdir(parent):
        raise Refusal(f"no directory {parent} to hold the repository {path}: make it, or name another with --dir")
    return Place(path, os.path.join(parent, f".{name}.lock"), os.path.join(parent, f".{name}.new"),
                 os.path.join(parent, f".{name}.old"))


def lock(place: Place) -> int:
    fd = os.open(place.lock, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise Refusal(f"another quorvella-fleet is working on {place.path} (holding {place.lock})") from None
    return fd


def remove_tree(path: str) -> None:
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def copy_repository(source: str, target: str) -> None:
    """The pool's files are never changed in place, only added and removed:
    links cost nothing, even for every version ever kept."""
    os.mkdir(target)
    shutil.copymode(source, target)
    for entry in sorted(os.listdir(source)):
        src, dst = os.path.join(source, entry), os.path.join(target, entry)
        if entry == "pool" and os.path.isdir(src):
            shutil.copytree(src, dst, symlinks=True, copy_function=os.link)
        elif os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, dst, symlinks=True)
        else:
            shutil.copy2(src, dst, follow_symlinks=False)


def swap_in(place: Place) -> None:
    """The finished copy replaces the repository: moved aside, the copy put
    in its place, the old one removed. A kill between any two of these is
    mended by the next run (repository.recovery)."""
    if os.path.exists(place.path):
        try:
            os.rename(place.path, place.old)
        except OSError as error:
            raise Refusal(f"cannot move {place.path} aside to put the new repository in its place ({error.strerror}): "
                          "use a directory below it") from None
    step("aside")
    os.rename(place.new, place.path)
    step("swapped")
    remove_tree(place.old)


# --- reprepro --------------------------------------------------------------

def reprepro(base: str, *args: str, what: str) -> str:
    return run(["reprepro", "--basedir", base, "--silent", "--keepunreferencedfiles", *args], what).decode()


# --- packages ----------------------------------------------------------------

def deb_fields(path: str) -> dict[str, str]:
    if not os.path.isfile(path):
        raise Refusal(f"no such package: {path}")
    text = run(["dpkg-deb", "-f", path, "Package", "Version", "Architecture"], f"not a Debian package: {path}").decode()
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value.strip()
    return fields


def build_keyring_deb(keyring: str, version: str, into: str, package: str, keyring_name: str) -> str:
    stage = os.path.join(into, "stage")
    os.makedirs(os.path.join(stage, "DEBIAN"))
    os.makedirs(os.path.join(stage, "usr/share/keyrings"))
    shutil.copyfile(keyring, os.path.join(stage, "usr/share/keyrings", keyring_name))
    os.chmod(os.path.join(stage, "usr/share/keyrings", keyring_name), 0o644)
    control = (f"Package: {package}\nVersion: {version}\nArchitecture: all\n"
               "Maintainer: QuorvellaAgent developers <agent@quorvella.invalid>\nSection: misc\nPriority: optional\n"
               "Description: keys that sign the QuorvellaAgent fleet repository\n"
               " The public keys apt checks the fleet repository's signatures with, at\n"
               f" /usr/share/keyrings/{keyring_name}.\n")
    with open(os.path.join(stage, "DEBIAN/control"), "w", encoding="utf-8") as f:
        f.write(control)
    deb = os.path.join(into, f"{package}_{version}_all.deb")
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", stage, deb], "dpkg-deb could not build the keyring package")
    return deb


def keyring_in_deb(deb: str, keyring_name: str) -> bytes:
    tar = run(["dpkg-deb", "--fsys-tarfile", deb], f"cannot read {deb}")
    return run(["tar", "-xO", f"./usr/share/keyrings/{keyring_name}"], f"no keyring in {deb}", tar)


# --- gpg ---------------------------------------------------------------------

def check_key(key: str) -> None:
    """A trial signature, as reprepro will sign, without a terminal: a key
    that cannot would fail deep inside reprepro, in gpgme's words. Refused
    with what gpg said, made plain (signing.py)."""
    home = os.environ.get("GNUPGHOME", "~/.gnupg")
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", key], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    if listed.returncode != 0:
        raise Refusal(f"no secret key {key} in {home}: import it there, or name another with --key")
    problem = signing.listing_problem(key, listed.stdout.decode(errors="replace"))
    if problem:
        raise Refusal(problem)
    # The trial signature goes to a file of its own: gpg removes its output
    # file when signing fails, and as root /dev/null would go with it.
    with tempfile.TemporaryDirectory(prefix="quorvella-fleet.") as scratch:
        signed = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--pinentry-mode", "error", "--local-user", key,
                                 "--detach-sign", "--output", os.path.join(scratch, "trial.sig")],
                                input=b"quorvella-fleet\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if signed.returncode != 0:
        raise Refusal(signing.signing_problem(key, signed.stdout.decode(errors="replace"),
                                              signed.stderr.decode(errors="replace"))
                      or f"the key {key} cannot sign (gpg exit status {signed.returncode}): name another with --key")


def export_keys(keys: list[str]) -> bytes:
    exported = run(["gpg", "--batch", "--export", *keys], f"gpg could not export {' '.join(keys)}")
    if not exported:
        raise Refusal(f"gpg exported nothing for {' '.join(keys)}")
    return exported


def keys_of_keyring(keyring: str) -> dict[str, str]:
    """Fingerprint -> expiry (seconds since the epoch, "" for never)."""
    text = run(["gpg", "--batch", "--show-keys", "--with-colons", keyring], f"gpg cannot read {keyring}").decode()
    keys, expiry = {}, ""
    for line in text.splitlines():
        fields = line.split(":")
        if fields[0] == "pub":
            expiry = fields[6]
        elif fields[0] == "fpr" and expiry is not None:
            keys[fields[9]] = expiry
            expiry = None
    return keys


def signers(keyring: str, inrelease: str) -> list[str]:
    done = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring, inrelease], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    found = []
    for line in done.stdout.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[:2] == ["[GNUPG:]", "VALIDSIG"]:
            found.append(parts[-1])  # the primary key's fingerprint
    return found


# --- Prometheus ----------------------------------------------------------------

class Unreachable(Exception):
    """Prometheus did not answer at all: down, or not at that address."""


def query(url: str, promql: str, at: int) -> str:
    params = urllib.parse.urlencode({"query": promql, "time": str(at)})
    try:
        with urllib.request.urlopen(f"{url.rstrip('/')}/api/v1/query?{params}", timeout=30) as answer:
            return answer.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        # Prometheus answers a bad query with 400 and its reason as JSON.
        return error.read().decode(errors="replace")
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise Unreachable(str(getattr(error, "reason", error))) from None


def get(url: str, timeout: float = 10) -> tuple[int, str]:
    """An HTTP GET's status and body; Unreachable where nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status, answer.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise Unreachable(str(getattr(error, "reason", error))) from None


# --- credentials -----------------------------------------------------------------

def new_password() -> str:
    import base64
    import secrets
    # 144 random bits, in characters that need no quoting anywhere.
    return base64.b64encode(secrets.token_bytes(18)).decode().replace("+", "-").replace("/", "_")


def crypt_sha512(password: str) -> str:
    return run(["openssl", "passwd", "-6", "-stdin"], "openssl could not hash the password",
               password.encode() + b"\n").decode().strip()


def write_credentials(path: str, text: str) -> None:
    """Readable by root and nginx's workers (group www-data) only."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    new = path + ".new"
    write_whole(new, text.encode(), 0o600)
    if os.geteuid() == 0:
        try:
            import grp
            os.chown(new, 0, grp.getgrnam("www-data").gr_gid)
        except KeyError:
            pass
    os.chmod(new, 0o640)
    os.replace(new, path)


def write_secret(path: str, text: str) -> None:
    write_whole(path, text.encode(), 0o600)


def stderr_line(text: str) -> None:
    sys.stderr.write(f"quorvella-fleet: {text}\n")
    sys.stderr.flush()
