"""What receive-repository takes from a peer's stream, decided on plain
data: the files a change here writes and nothing else. The peer's
served tree (dists/, pool/, the keyring, ring-versions.prom), reprepro's
database by its fixed names, and the fleet's own state files (conf/rings
and conf/history), each checked by its content. reprepro's configuration
is never taken: conf/distributions is made here anew, and any other conf/
file (options, incoming, updates, pulls, a hook) refuses the stream,
since reprepro runs what its configuration names, as root, on the next
command."""
import posixpath
import re
from typing import Optional

from . import history, names, repository, versions

# Far above any package the repository holds (the agent and the fleet's
# tool are a few MB each), far below what would fill a server's disk.
MEMBER_LIMIT = 256 << 20
# The pool keeps every version ever published: room for some thousands.
STREAM_LIMIT = 16 << 30
MEMBER_COUNT_LIMIT = 200_000
# A long name's or a pax header's own bytes, which tarfile holds in memory.
HEADER_LIMIT = 64 << 10
# conf/rings, conf/history and ring-versions.prom are read whole.
STATE_LIMIT = 16 << 20
STATE_FILES = ("conf/rings", "conf/history", repository.RING_VERSIONS_NAME)

RING = r"[a-z][a-z0-9-]{0,30}"
ARCH = "|".join(repository.ARCHITECTURES)
PACKAGE = "|".join(re.escape(p) for p in (repository.AGENT, repository.FLEET_PACKAGE, repository.KEYRING_PACKAGE))
# A pool file's version is the package's without its epoch.
POOL_VERSION = r"[0-9][A-Za-z0-9.+~-]*"
BINARY = rf"dists/(?P<ring>{RING})/{repository.COMPONENT}/binary-(?:{ARCH})"
POOL = rf"pool/{repository.COMPONENT}/q"

# Every file a change here writes (reprepro's among them), and every
# directory they are in, each matched whole.
FILES = [re.compile(p) for p in (
    "conf/distributions", "conf/rings", "conf/history",
    r"db/(?:checksums|contents\.cache|packages|references|release\.caches)\.db", "db/version",
    rf"dists/(?P<ring>{RING})/(?:InRelease|Release|Release\.gpg)",
    rf"{BINARY}/(?:Packages|Packages\.gz|Release)",
    rf"{BINARY}/by-hash/SHA256/[0-9a-f]{{64}}",
    # Under its source's name: the server's package is built from the
    # agent's source, so reprepro files it under quorvellaagent/.
    rf"{POOL}/(?:{PACKAGE})/(?:{PACKAGE})_{POOL_VERSION}_(?:{ARCH}|all)\.deb",
    re.escape(repository.KEYRING_NAME), re.escape(repository.RING_VERSIONS_NAME),
)]
DIRECTORIES = [re.compile(p) for p in (
    r"\.", "conf", "db", "dists", rf"dists/(?P<ring>{RING})", rf"dists/(?P<ring>{RING})/{repository.COMPONENT}",
    BINARY, rf"{BINARY}/by-hash", rf"{BINARY}/by-hash/SHA256", "pool", f"pool/{repository.COMPONENT}", POOL, rf"{POOL}/(?:{PACKAGE})",
)]
# Taken by name, but its bytes are never read: conf/distributions is made
# here from the rings and keys received, and reprepro reads nothing else.
MADE_HERE = "conf/distributions"
# tarfile's member types, by the byte the format gives them.
REGULAR = (b"0", b"\0", b"7")
# GNU's long name and long link, pax's extended and global, Solaris' pax.
HEADERS = (b"L", b"K", b"x", b"g", b"X")
DIRECTORY = b"5"
KINDS = {b"1": "a hard link", b"2": "a symbolic link", b"3": "a character device", b"4": "a block device",
         b"6": "a FIFO"}
# What a stream must hold to be a repository the tool made.
NEEDED = ("conf/rings", "db/packages.db", repository.KEYRING_NAME, repository.RING_VERSIONS_NAME)


def size_text(size: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20)):
        if size >= 1 << shift:
            return f"{size / (1 << shift):.0f} {unit}"
    return f"{size} bytes"


def matching(path: str, directory: bool) -> Optional[re.Match]:
    for pattern in DIRECTORIES if directory else FILES:
        found = pattern.fullmatch(path)
        if found:
            return found
    return None


def member_path(name: str) -> tuple[str, str]:
    """(where a member goes, relative to the new repository, "." for its
    own directory; why it is refused when its name is no place below it)."""
    if not name or "\0" in name:
        return "", "a member without a name"
    if name.startswith("/"):
        return "", f"{name} is an absolute name"
    if ".." in name.split("/"):
        return "", f"{name} names a place above the repository"
    return posixpath.normpath(name), ""


def member_problem(name: str, kind: bytes, mode: int, size: int) -> str:
    """Why a member of the stream is refused, "" when it is taken: a
    directory or a regular file, named below the repository as this tool
    names its files, never executable, within the size a file may be."""
    directory = kind == DIRECTORY
    if not directory and kind not in REGULAR:
        return f"{name} is {KINDS.get(kind, 'not a file nor a directory')}"
    path, problem = member_path(name)
    if problem:
        return problem
    if not matching(path, directory):
        if path == "conf" or path.startswith(("conf/", "db/")):
            return (f"{path}: reprepro's configuration, database and hooks are taken from a peer by their "
                    "fixed names only (conf/rings, conf/history, db/*.db); conf/distributions is made here")
        return f"{path} is not part of the repository this tool writes"
    if directory:
        return ""
    if mode & 0o7111:
        return f"{path} is executable or set-id (mode {mode & 0o7777:04o}): nothing the peer sends is run here"
    limit = STATE_LIMIT if path in STATE_FILES else MEMBER_LIMIT
    if size > limit:
        return f"{path} is {size_text(size)}, more than the {size_text(limit)} it may be"
    return ""


def stream_problem(members: int, total: int) -> str:
    """Why the stream so far is refused: too many members, too many bytes."""
    if members > MEMBER_COUNT_LIMIT:
        return f"more than {MEMBER_COUNT_LIMIT} members"
    if total > STREAM_LIMIT:
        return f"more than {size_text(STREAM_LIMIT)} in all"
    return ""


def header_problem(name: str, kind: bytes, size: int) -> str:
    """tarfile reads a long name's or a pax header's bytes into memory, and
    a sparse file's maps header by header, before the member they belong
    to is seen: each is bounded, or refused, as its header comes."""
    if kind == b"S":
        return f"{name} is a sparse file"
    if kind in HEADERS and size > HEADER_LIMIT:
        return f"a name or pax header of {size} bytes, more than the {HEADER_LIMIT} one may be"
    return ""


# --- what the files say ---------------------------------------------------------

def parse_rings(text: str) -> tuple[list[str], str]:
    """conf/rings as a change writes it, "RING RING...\\n"; or why not."""
    if not re.fullmatch(r"[^ \n]+( [^ \n]+)*\n", text):
        return [], "conf/rings is not one line of ring names"
    rings = text.split()
    for ring in rings:
        if not names.is_ring_name(ring):
            return [], f"conf/rings names '{ring}', which is not a ring name"
    if len(set(rings)) != len(rings):
        return [], "conf/rings names a ring twice"
    return rings, ""


def ring_versions_problem(text: str, rings: list[str]) -> str:
    """ring-versions.prom must be what a change here would write: every
    line one this tool writes, the whole the same file made again."""
    ring_versions: dict[str, str] = {}
    published: list[str] = []
    for line in text.split("\n")[:-1]:
        ring_line = re.fullmatch(rf'quorvella_ring_version_info\{{ring="({RING})",version="([^"\\]+)"\}} 1', line)
        rank_line = re.fullmatch(r'quorvella_version_rank\{version="([^"\\]+)"\} [1-9][0-9]*', line)
        if ring_line and versions.is_version(ring_line.group(2)):
            ring_versions[ring_line.group(1)] = ring_line.group(2)
        elif rank_line and versions.is_version(rank_line.group(1)):
            published.append(rank_line.group(1))
    if repository.ring_versions_prom(rings, ring_versions, published) != text:
        return f"{repository.RING_VERSIONS_NAME} is not the file a change writes for the rings {' '.join(rings)}"
    return ""


def history_problem(text: str) -> str:
    problem = history.check(text)
    return f"conf/history {problem}" if problem else ""


def tree_problem(taken: list[str], rings: list[str]) -> str:
    """The whole stream: a repository's needed files there, and a ring's
    indexes only for the rings it names."""
    have = set(taken)
    for needed in NEEDED:
        if needed not in have:
            return f"no repository in it (no {needed})"
    for path in taken:
        found = matching(path, False)
        ring = found.groupdict().get("ring") if found else None
        if ring and ring not in rings:
            return f"{path} is for the ring {ring}, which conf/rings does not name"
    return ""


def signing_keys(fingerprints: list[str]) -> tuple[list[str], str]:
    """The keys conf/distributions signs with, from the keyring received:
    a change writes that file from the very keys it signs with. Each a
    whole fingerprint: reprepro would run a SignWith that is a command."""
    if not fingerprints:
        return [], f"{repository.KEYRING_NAME} holds no key"
    for key in fingerprints:
        if not re.fullmatch(r"[0-9A-F]{40}", key):
            return [], f"{repository.KEYRING_NAME} holds a key whose fingerprint is not 40 hexadecimal digits"
    return fingerprints, ""
