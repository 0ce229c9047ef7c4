"""The thin layer: every call to reprepro, gpg, dpkg-deb, openssl and
Prometheus, and every change to a file. Nothing here decides; it runs
commands and reports what they said, as one line when they fail."""
import contextlib
import errno
import fcntl
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, TextIO

from . import repository, signing
from .errors import Interrupted, Refusal

# A test's way to stop the tool dead between two steps, as a power cut or
# an operator's kill -9 would: NAME for SIGKILL there, NAME:INT, NAME:TERM,
# NAME:HUP for that signal, NAME:STOP to hold the tool still (and its
# locks held) until a SIGCONT.
KILL_AT_VARIABLE = "QUORVELLA_FLEET_KILL_AT"
STEP_SIGNALS = {"KILL": signal.SIGKILL, "INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP,
                "STOP": signal.SIGSTOP}

# How long a command waits for another that holds the lock of a file (or
# of the repository) it would change, before it refuses: --wait.
DEFAULT_WAIT = 10.0
LOCK_POLL = 0.05

# What ends a run at a safe point: Ctrl-C, a kill, a dropped ssh session.
INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# renameat2(2)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def step(name: str) -> None:
    wanted, _, how = os.environ.get(KILL_AT_VARIABLE, "").partition(":")
    if wanted == name:
        os.kill(os.getpid(), STEP_SIGNALS.get(how or "KILL", signal.SIGKILL))


def say(text: str) -> None:
    print(f"quorvella-fleet: {text}", flush=True)


# --- interrupts and output ---------------------------------------------------------

def catch_interrupts() -> dict:
    """SIGINT, SIGTERM and SIGHUP raise Interrupted where the run stands;
    a second one, while the first unwinds, is ignored. One ignored when
    the tool started (nohup) stays ignored. The handlers before, for
    release_interrupts."""
    def interrupted(signum: int, frame: object) -> None:
        for one in INTERRUPTS:
            signal.signal(one, signal.SIG_IGN)
        raise Interrupted(signum)
    before = {one: signal.getsignal(one) for one in INTERRUPTS}
    for one, handler in before.items():
        if handler != signal.SIG_IGN:
            signal.signal(one, interrupted)
    return before


def release_interrupts(before: dict) -> None:
    for one, handler in before.items():
        signal.signal(one, handler if handler is not None else signal.SIG_DFL)


@contextlib.contextmanager
def interrupts_held() -> Iterator[None]:
    """The steps inside happen all or not at all: a signal that arrives
    meanwhile is delivered (and raised) once they are done."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


class Output(io.TextIOBase):
    """Standard output, written line by line at once. A reader gone (a
    closed pipe: head, grep -q) ends the output, never the run: what the
    run does is done whatever became of its lines. Any other failure
    (a full disk) is kept, for main to say once the run is over."""

    def __init__(self, inner: TextIO) -> None:
        super().__init__()
        self.inner = inner
        self.gone = False
        self.failed = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        if not (self.gone or self.failed):
            try:
                self.inner.write(text)
                if "\n" in text:
                    self.inner.flush()
            except OSError as error:
                self._lost(error)
        return len(text)

    def flush(self) -> None:
        if not (self.gone or self.failed):
            try:
                self.inner.flush()
            except OSError as error:
                self._lost(error)

    def _lost(self, error: OSError) -> None:
        if error.errno == errno.EPIPE:
            self.gone = True
        else:
            self.failed = error.strerror or str(error)
        # What the inner stream still buffers would fail again at exit.
        try:
            null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
            os.dup2(null, self.inner.fileno())
            os.close(null)
        except (OSError, ValueError, io.UnsupportedOperation):
            pass


def out_whole(text: str) -> bool:
    """TEXT written to standard output and flushed; False where it could
    not be (a reader gone, a full disk)."""
    sys.stdout.write(text)
    sys.stdout.flush()
    return not (getattr(sys.stdout, "gone", False) or getattr(sys.stdout, "failed", ""))


def run(argv: list[str], what: str, input_bytes: Optional[bytes] = None) -> bytes:
    """ARGV's standard output; its failure refused with WHAT and the last
    line it wrote to stderr."""
    try:
        done = subprocess.run(argv, input=input_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=None if input_bytes is not None else subprocess.DEVNULL, check=False)
    except FileNotFoundError:
        raise Refusal(f"{what}: {argv[0]} is not installed (scripts/install-deps fleet)") from None
    if done.returncode != 0:
        raise Refusal(f"{what} ({argv[0]} said: {telling_line(done.stderr.decode(errors='replace'), done.returncode)})")
    return done.stdout


# The system's own errors, which a tool's last line of advice would hide
# (reprepro ends a full disk with "Changes will only be visible after the
# next 'export'!").
SYSTEM_ERRORS = tuple(os.strerror(number) for number in (errno.ENOSPC, errno.EDQUOT, errno.EROFS, errno.EIO,
                                                         errno.EACCES, errno.EPERM, errno.EMFILE, errno.ENFILE))


def telling_line(stderr: str, status: int) -> str:
    """The line of a failed command's stderr that says why: the first one
    naming a system error, else its last line."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in lines:
        if any(error in line for error in SYSTEM_ERRORS):
            return line
    return lines[-1] if lines else f"exit status {status}"


def file_error(error: OSError) -> str:
    """An OSError as "FILE: what the system said"; the file written to
    where there are two (a copy)."""
    where = error.filename2 if error.filename2 is not None else error.filename
    said = error.strerror or str(error)
    return f"{where}: {said}" if where is not None else said


# --- files -------------------------------------------------------------------

def write_whole(path: str, data: bytes, mode: int = 0o644, group: str = "") -> None:
    """The file is replaced whole: a reader sees the old or the new one. A
    failure (a full disk) is one line naming the file, the file as it was.
    GROUP, when given and the tool runs as root, owns it (root the user)."""
    new = path + ".new"
    replaced = False
    try:
        fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
        try:
            os.fchmod(fd, mode)
            if group and os.geteuid() == 0:
                os.fchown(fd, 0, group_id(group, path))
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        with interrupts_held():
            os.replace(new, path)
            replaced = True
    except OSError as error:
        raise Refusal(f"cannot write {path} ({error.strerror or error}): it is as it was") from None
    except Interrupted as interrupted:
        interrupted.outcome = interrupted.outcome or f"{path} is {'as changed' if replaced else 'as it was'}"
        raise
    finally:
        if not replaced:
            with contextlib.suppress(OSError):
                os.unlink(new)


def group_id(group: str, path: str) -> int:
    import grp
    try:
        return grp.getgrnam(group).gr_gid
    except KeyError:
        raise Refusal(f"no group {group} for {path}: is nginx installed?") from None


def lock_path(path: str) -> str:
    """The lock file beside PATH: .NAME.lock, as the repository's."""
    parent, name = os.path.split(os.path.abspath(path))
    return os.path.join(parent, f".{name}.lock")


def take_lock(lock_file: str, what: str, wait: float) -> int:
    """An exclusive lock on LOCK_FILE (made when missing), waited for up to
    WAIT seconds; then a refusal naming WHAT and who holds it. The
    descriptor, close-on-exec, is the lock: closing it (or dying) frees it.
    The holder notes itself in the file, for the one refused."""
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    deadline = time.monotonic() + max(wait, 0.0)
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() >= deadline:
                holder = lock_holder(fd)
                os.close(fd)
                raise Refusal(f"{what} is being changed by another quorvella-fleet{holder} (lock {lock_file}); "
                              f"waited {wait:g} s: try again once it is done, or give --wait SECONDS") from None
            time.sleep(LOCK_POLL)
        except BaseException:
            os.close(fd)
            raise
    note = f"{os.getpid()} quorvella-fleet {' '.join(sys.argv[1:])}"[:300].replace("\n", " ") + "\n"
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, note.encode(errors="replace"), 0)
    except OSError:
        pass  # a full disk: the lock holds all the same, unnamed
    return fd


def lock_holder(fd: int) -> str:
    """", process PID (its command)" of the lock's holder, as it noted
    itself; "" where that is not known (not noted yet, or gone)."""
    try:
        pid, _, command = os.pread(fd, 400, 0).decode(errors="replace").strip().partition(" ")
    except OSError:
        return ""
    if not pid.isdigit() or not os.path.exists(f"/proc/{pid}"):
        return ""
    return f", process {pid} ({command})" if command else f", process {pid}"


@contextlib.contextmanager
def locked(path: str, wait: float) -> Iterator[None]:
    """PATH's lock held for the block: every command that rewrites PATH
    takes it, and reads PATH again inside."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fd = take_lock(lock_path(path), path, wait)
    try:
        step("file-locked")
        yield
    finally:
        os.close(fd)


def update_file(path: str, change: Callable[[str], Optional[str]], wait: float, mode: int = 0o644,
                group: str = "") -> bool:
    """PATH read under its lock, CHANGE asked what it becomes (None: it
    stays) and the file replaced whole. True when it changed."""
    with locked(path, wait):
        text = change(read_text(path))
        if text is None:
            return False
        write_whole(path, text.encode(), mode, group)
        return True


def read_text(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@dataclass
class Place:
    """Where a repository lives: PATH, which is served, is a symbolic link
    to a generation (a whole tree) beside it, switched to the next by one
    rename; its lock and the names a run uses beside it."""
    path: str
    lock: str
    new: str    # the copy a run builds
    old: str    # a repository moved aside (an older tool's swap)
    link: str   # the next link, made ready before it replaces PATH
    parent: str
    name: str


def place_of(directory: str) -> Place:
    path = served_path(os.path.abspath(directory.rstrip("/") or "/"))
    parent, name = os.path.split(path)
    if not os.path.isdir(parent):
        raise Refusal(f"no directory {parent} to hold the repository {path}: make it, or name another with --dir")
    hidden = os.path.join(parent, f".{name}")
    return Place(path, hidden + ".lock", hidden + ".new", hidden + ".old", hidden + ".link", parent, name)


def served_path(path: str) -> str:
    """PATH, or what an operator's own links lead to, stopping at the link
    this tool keeps (to a generation beside it): the swap replaces what
    the web server serves, and leaves the operator's links."""
    for _ in range(40):
        path = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not os.path.islink(path):
            return path
        target = os.readlink(path)
        if repository.generation_of(os.path.basename(path), target):
            return path
        path = os.path.join(os.path.dirname(path), target)
    raise Refusal(f"{path}: too many levels of symbolic links")


def generation_path(place: Place, generation: str) -> str:
    return os.path.join(place.parent, f".{place.name}.{generation}")


def served_generation(place: Place) -> str:
    """The generation PATH links to, "" when it is a directory, missing, or
    a link to nothing."""
    if not os.path.islink(place.path):
        return ""
    generation = repository.generation_of(place.name, os.readlink(place.path))
    return generation if generation and os.path.isdir(generation_path(place, generation)) else ""


def generations(place: Place) -> list[str]:
    found = [repository.generation_of(place.name, entry) for entry in os.listdir(place.parent)]
    return repository.generations_in_order([g for g in found if g])


def exchange(one: str, other: str) -> None:
    """Both names swapped in one step (renameat2's RENAME_EXCHANGE): how a
    plain directory becomes a link without a moment of absence."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), one)
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if renameat2(AT_FDCWD, os.fsencode(one), AT_FDCWD, os.fsencode(other), RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), one, None, other)


def sync_filesystem(path: str) -> None:
    """The new tree on disk before any link names it: after a power cut
    the path serves the old tree or the new one, never a new one with
    holes."""
    import ctypes
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        syncfs = getattr(ctypes.CDLL(None, use_errno=True), "syncfs", None)
        if syncfs is None or syncfs(fd) != 0:
            os.sync()
    finally:
        os.close(fd)


def lock(place: Place, wait: float = DEFAULT_WAIT) -> int:
    return take_lock(place.lock, f"the repository {place.path}", wait)


def remove_tree(path: str) -> None:
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def remove_unfinished(path: str) -> None:
    """An unfinished copy removed once a run gives up on it. A signal that
    lands while subprocess starts a command (between its fork and exec)
    leaves that command running unwaited, still writing into the copy for
    a moment: tried again for a few seconds, then left to the next run's
    recovery rather than said in place of what ended this one."""
    for _ in range(25):
        try:
            remove_tree(path)
            return
        except OSError:
            time.sleep(0.2)


def copy_repository(source: str, target: str) -> None:
    """The pool's files are never changed in place, only added and removed:
    links cost nothing, even for every version ever kept. A failure (a
    full disk) is one line naming the file."""
    try:
        os.mkdir(target)
        shutil.copymode(source, target)
        for entry in sorted(os.listdir(source)):
            copy_entry(os.path.join(source, entry), os.path.join(target, entry), entry == "pool")
    except OSError as error:
        raise Refusal(f"cannot copy the repository to work on ({file_error(error)}): it is as it was") from None


def copy_entry(src: str, dst: str, link: bool) -> None:
    """One by one, not shutil.copytree, whose failure is a list of them."""
    if os.path.isdir(src) and not os.path.islink(src):
        os.mkdir(dst)
        shutil.copymode(src, dst)
        for entry in sorted(os.listdir(src)):
            copy_entry(os.path.join(src, entry), os.path.join(dst, entry), link)
    elif os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    elif link:
        os.link(src, dst)
    else:
        shutil.copy2(src, dst, follow_symlinks=False)


def swap_in(place: Place) -> None:
    """The finished copy becomes the next generation, and the path is
    switched to it by one rename of a link: a reader finds the whole old
    tree or the whole new one, whenever it looks and whatever kills this
    run (repository.recovery mends the rest). A plain directory, as older
    versions of this tool left it, is exchanged for the link in one step
    too; where the filesystem cannot exchange, it is moved aside first,
    once, and the path is missing between the two renames."""
    # An interrupt waits until the path is switched and the old tree gone.
    with interrupts_held():
        generation = repository.next_generation(generations(place))
        target = generation_path(place, generation)
        os.rename(place.new, target)
        remove_tree(place.link)
        os.symlink(os.path.basename(target), place.link)
        sync_filesystem(place.parent)
        step("aside")
        if os.path.isdir(place.path) and not os.path.islink(place.path):
            try:
                exchange(place.link, place.path)
            except OSError as error:
                if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                    raise
                _move_aside(place)
                os.rename(place.link, place.path)
        else:
            os.rename(place.link, place.path)
        step("swapped")
        remove_unserved(place)


def _move_aside(place: Place) -> None:
    try:
        os.rename(place.path, place.old)
    except OSError as error:
        raise Refusal(f"cannot move {place.path} aside to put the new repository in its place ({error.strerror}): "
                      "use a directory below it") from None


def remove_unserved(place: Place) -> None:
    """Every tree beside the path that it does not serve: older
    generations, the plain directory a link replaced."""
    current = served_generation(place)
    for generation in generations(place):
        if generation != current:
            remove_tree(generation_path(place, generation))
    remove_tree(place.link)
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


def sign_release(keys: list[str], release: str) -> None:
    """InRelease and Release.gpg beside RELEASE, signed by every key named,
    as reprepro signs them."""
    where = os.path.dirname(release)
    users = [arg for key in keys for arg in ("--local-user", key)]
    for name, how in (("InRelease", ["--clearsign"]), ("Release.gpg", ["--detach-sign", "--armor"])):
        signed = run(["gpg", "--batch", "--yes", "--pinentry-mode", "error", *users, *how, "--output", "-", release],
                     f"gpg could not sign {release}")
        write_whole(os.path.join(where, name), signed)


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
    write_whole(path, text.encode(), 0o640, "www-data")


def write_secret(path: str, text: str) -> None:
    """A new file, never one that exists (another command's): mode 600."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except FileExistsError:
        raise Refusal(f"{path} exists: give -o a new file") from None
    except OSError as error:
        raise Refusal(f"cannot write {path} ({error.strerror})") from None
    try:
        view = memoryview(text.encode())
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except OSError as error:
        os.unlink(path)
        raise Refusal(f"cannot write {path} ({error.strerror}): nothing changed") from None
    finally:
        os.close(fd)


def stderr_line(text: str) -> None:
    try:
        sys.stderr.write(f"quorvella-fleet: {text}\n")
        sys.stderr.flush()
    except OSError:
        pass  # nowhere left to say it
