"""The thin layer of the pair's repository: the key this server sends
with, root's authorized_keys and the tool's known_hosts, and the tar
stream over ssh, sent and taken. What is allowed and what is said is
decided in peer_files."""
import os
import pwd
import subprocess
import tarfile
import tempfile
from typing import BinaryIO

from . import peer_files, received, repository, system
from .errors import Refusal
from .peer_files import HOST_KEY, PEER_DIR, PEER_KEY, PEER_KNOWN_HOSTS, PeerKey


# --- the keys -------------------------------------------------------------------

def make_key() -> bool:
    """The key pair this server sends with, made when missing (no
    passphrase: nobody is there to type it). True when made."""
    if os.path.isfile(PEER_KEY) and os.path.isfile(PEER_KEY + ".pub"):
        return False
    os.makedirs(PEER_DIR, mode=0o700, exist_ok=True)
    for path in (PEER_KEY, PEER_KEY + ".pub"):
        system.remove_tree(path)
    system.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", peer_files.MARK, "-f", PEER_KEY],
               "ssh-keygen could not make the peer's key")
    os.chmod(PEER_KEY, 0o600)
    return True


def read_public(path: str, what: str) -> str:
    key = peer_files.public_key(system.read_text(path))
    if not key:
        raise Refusal(f"no {peer_files.KEY_TYPE} key in {path} ({what})")
    return key


def this_server(address: str) -> PeerKey:
    """What the other server needs of this one."""
    if not os.path.isfile(HOST_KEY):
        raise Refusal(f"no ssh host key at {HOST_KEY}: the peer sends its repository here over ssh "
                      "(apt install openssh-server)")
    return PeerKey(address, read_public(PEER_KEY + ".pub", "the key this server sends with"),
                   read_public(HOST_KEY, "this server's ssh host key"))


def authorized_keys_path() -> str:
    return os.path.join(pwd.getpwnam("root").pw_dir, ".ssh", "authorized_keys")


def write_authorized(line: str) -> bool:
    """Our line of root's authorized_keys put in (or taken out, LINE ""),
    the rest of the file as it was. True when the file changed."""
    path = authorized_keys_path()
    held = system.read_text(path) if os.path.exists(path) else None
    text = peer_files.with_authorized(held, line)
    if held == text or (held is None and not line):
        return False
    # sshd refuses a key file others may write, or a directory they may.
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    mode = os.stat(path).st_mode & 0o7777 if held is not None else 0o600
    system.write_whole(path, text.encode(), mode)
    return True


def write_known_host(peer: PeerKey) -> None:
    os.makedirs(PEER_DIR, mode=0o700, exist_ok=True)
    system.write_whole(PEER_KNOWN_HOSTS, peer_files.known_hosts(peer).encode())


def knows(peer: str) -> bool:
    return bool(peer_files.known_host_of(system.read_text(PEER_KNOWN_HOSTS), peer))


# --- sending ----------------------------------------------------------------------

def write_stream(base: str, out: BinaryIO) -> None:
    """BASE as a tar of its directories and regular files, each member
    made here (tarfile's own would write a file linked twice as a link,
    which the peer refuses). Anything else in BASE stops the send."""
    with tarfile.open(fileobj=out, mode="w|", format=tarfile.GNU_FORMAT) as tar:
        for top, dirs, files in os.walk(base):
            dirs.sort()
            relative = os.path.relpath(top, base)
            for name in [top] + [os.path.join(top, f) for f in sorted(files)]:
                st = os.lstat(name)
                arcname = os.path.normpath(os.path.join(relative, os.path.relpath(name, top)))
                info = tarfile.TarInfo(arcname)
                info.mode = st.st_mode & 0o755
                info.mtime = int(st.st_mtime)
                if name == top:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                elif os.path.isfile(name) and not os.path.islink(name):
                    info.size = st.st_size
                    with open(name, "rb") as f:
                        tar.addfile(info, f)
                else:
                    raise Refusal(f"{name} is neither a file nor a directory, which the peer would refuse")
            for d in dirs:
                if os.path.islink(os.path.join(top, d)):
                    raise Refusal(f"{os.path.join(top, d)} is a link, which the peer would refuse")


def send(base: str, peer: str, address: str) -> str:
    """BASE, whole, to the peer, which swaps it in; "" when it did, else
    what went wrong, in a line."""
    with tempfile.TemporaryFile() as err:
        try:
            ssh = subprocess.Popen(peer_files.ssh_argv(peer, address), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=err)
        except FileNotFoundError:
            return "ssh is not installed here (apt install openssh-client)"
        stopped = ""
        try:
            write_stream(base, ssh.stdin)
        except Refusal as refusal:
            stopped = str(refusal)
            # The peer sees a stream cut short, and keeps what it has.
            ssh.kill()
        except OSError:
            pass  # The peer stopped reading: its refusal is on ssh's stderr.
        finally:
            try:
                ssh.stdin.close()
            except OSError:
                pass
        status = ssh.wait()
        err.seek(0)
        said = err.read().decode(errors="replace")
    if stopped:
        return f"not sent: {stopped}"
    return "" if status == 0 else peer_files.ssh_said(status, said)


# --- taking -------------------------------------------------------------------------

class BoundedTarInfo(tarfile.TarInfo):
    """A member's header, refused as it comes when tarfile would otherwise
    read an unbounded header into memory first (received.header_problem)."""

    def _proc_member(self, tar):  # tarfile's hook for subclasses
        problem = received.header_problem(self.name, self.type, self.size)
        if problem:
            raise Refusal(f"refused what the peer sent: {problem}")
        return super()._proc_member(tar)


def unpack(stream: BinaryIO, into: str) -> list[str]:
    """The tar stream's members written below INTO, an empty directory,
    each only as received.member_problem allows, directories 755 and files
    644 whatever the stream says; the first member refused refuses the
    whole stream. The paths of the files taken, conf/distributions among
    them unread: it is made here (take_state)."""
    taken: list[str] = []
    total = 0
    try:
        with tarfile.open(fileobj=stream, mode="r|", tarinfo=BoundedTarInfo) as tar:
            for count, member in enumerate(tar, 1):
                total += member.size
                problem = (received.member_problem(member.name, member.type, member.mode, member.size)
                           or received.stream_problem(count, total))
                if problem:
                    raise Refusal(f"refused what the peer sent: {problem}")
                path, _ = received.member_path(member.name)
                target = into if path == "." else os.path.join(into, path)
                if member.isdir():
                    os.makedirs(target, mode=0o755, exist_ok=True)
                    os.chmod(target, 0o755)
                    continue
                taken.append(path)
                os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
                if path != received.MADE_HERE:
                    write_member(tar.extractfile(member), target)
    except (tarfile.TarError, EOFError) as error:
        raise Refusal(f"what the peer sent is not a whole tar stream ({error})") from None
    except (FileExistsError, NotADirectoryError, IsADirectoryError) as error:
        raise Refusal(f"refused what the peer sent: {error.filename} named twice, as a file and again") from None
    return taken


def write_member(source: BinaryIO, target: str) -> None:
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as f:
        os.fchmod(fd, 0o644)
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            f.write(chunk)


def read_state(base: str, path: str) -> str:
    """A state file received, as text; a file that is not UTF-8 is none
    this tool wrote."""
    try:
        with open(os.path.join(base, path), "rb") as f:
            return f.read().decode("utf-8")
    except FileNotFoundError:
        return ""
    except UnicodeDecodeError:
        raise Refusal(f"refused what the peer sent: {path} is not text") from None


def take_state(base: str, taken: list[str]) -> list[str]:
    """The received files checked by what they say; conf/distributions
    written here from the rings received and the keys of the keyring
    received, as a change writes it. The rings."""
    rings, problem = received.parse_rings(read_state(base, "conf/rings")) if "conf/rings" in taken else ([], "")
    problem = (problem or received.tree_problem(taken, rings)
               or received.history_problem(read_state(base, "conf/history"))
               or received.ring_versions_problem(read_state(base, repository.RING_VERSIONS_NAME), rings))
    if problem:
        raise Refusal(f"refused what the peer sent: {problem}")
    try:
        fingerprints = list(system.keys_of_keyring(os.path.join(base, repository.KEYRING_NAME)))
    except Refusal:
        fingerprints = []
    keys, problem = received.signing_keys(fingerprints)
    if problem:
        raise Refusal(f"refused what the peer sent: {problem}")
    system.write_whole(os.path.join(base, received.MADE_HERE), repository.distributions(rings, keys).encode())
    return rings
