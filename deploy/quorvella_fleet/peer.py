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

from . import peer_files, system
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

def unpack(stream: BinaryIO, into: str) -> int:
    """The tar stream's directories and regular files written below INTO,
    an empty directory; the first member of any other kind, or named
    outside it, refuses the whole stream. The number of files."""
    files = 0
    try:
        with tarfile.open(fileobj=stream, mode="r|") as tar:
            for member in tar:
                problem = peer_files.member_problem(member.name, member.type)
                if problem:
                    raise Refusal(f"refused what the peer sent: {problem}")
                path = peer_files.member_path(member.name)
                target = os.path.join(into, path) if path else into
                if member.type == tarfile.DIRTYPE:
                    os.makedirs(target, mode=0o755, exist_ok=True)
                    os.chmod(target, (member.mode & 0o755) | 0o700)
                    continue
                os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
                source = tar.extractfile(member)
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                             (member.mode & 0o755) | 0o600)
                with os.fdopen(fd, "wb") as f:
                    while True:
                        chunk = source.read(1 << 20)
                        if not chunk:
                            break
                        f.write(chunk)
                files += 1
    except (tarfile.TarError, EOFError) as error:
        raise Refusal(f"what the peer sent is not a whole tar stream ({error})") from None
    except (FileExistsError, NotADirectoryError) as error:
        raise Refusal(f"refused what the peer sent: {error.filename} named twice, as a file and again") from None
    return files
