"""The pair's repository on plain data: the line in root's authorized_keys
that lets the other server send its repository and nothing else, the
known_hosts entry, the one line an operator carries from one server to
the other, and what a failed send says (what a stream received may hold
is received's). Nothing here reads the host or runs anything."""
import base64
import binascii
import ipaddress
from dataclasses import dataclass
from typing import Optional

from .server_files import ETC

PEER_DIR = f"{ETC}/peer"
PEER_KEY = f"{PEER_DIR}/id_ed25519"
PEER_KNOWN_HOSTS = f"{PEER_DIR}/known_hosts"
HOST_KEY = "/etc/ssh/ssh_host_ed25519_key.pub"
COMMAND = "/usr/bin/quorvella-fleet"
RECEIVE = "receive-repository"
# Ends our line in authorized_keys: the one line of that file setup and
# peer-key --accept write, replace and remove.
MARK = "quorvella-fleet peer"
KEY_TYPE = "ssh-ed25519"
LINE_TAG = "quorvella-fleet-peer-key"
SYNC_COMMAND = "quorvella-fleet sync-peer"


# --- the keys -------------------------------------------------------------------

@dataclass(frozen=True)
class PeerKey:
    """What one server tells the other: its address, the key it sends
    with and its ssh host key, each "ssh-ed25519 BASE64"."""
    address: str
    client: str
    host: str

    def line(self) -> str:
        return f"{LINE_TAG} {self.address} {self.client} {self.host}"


def public_key(text: str) -> str:
    """"ssh-ed25519 BASE64" from a .pub file's line, "" when it is none."""
    fields = text.split()
    if len(fields) < 2 or fields[0] != KEY_TYPE:
        return ""
    try:
        blob = base64.b64decode(fields[1], validate=True)
    except (binascii.Error, ValueError):
        return ""
    # The blob carries its own type: a key pasted with another's name
    # is not the key named.
    if blob[:4] != len(KEY_TYPE).to_bytes(4, "big") or blob[4:4 + len(KEY_TYPE)] != KEY_TYPE.encode():
        return ""
    return f"{fields[0]} {fields[1]}"


def parse_peer_key(text: str) -> tuple[Optional[PeerKey], str]:
    """The line peer-key printed (blank lines and comments around it
    allowed), or None and why it is not one."""
    lines = [line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")]
    if len(lines) != 1:
        return None, f"expected the one line quorvella-fleet peer-key prints, found {len(lines)}"
    fields = lines[0].split()
    if len(fields) != 6 or fields[0] != LINE_TAG:
        return None, f"not a line of quorvella-fleet peer-key ({LINE_TAG} ADDRESS {KEY_TYPE} KEY {KEY_TYPE} KEY)"
    try:
        ipaddress.IPv4Address(fields[1])
    except ValueError:
        return None, f"'{fields[1]}' is not an IPv4 address"
    client, host = public_key(" ".join(fields[2:4])), public_key(" ".join(fields[4:6]))
    if not client or not host:
        return None, f"a key of the line is not an {KEY_TYPE} public key"
    return PeerKey(fields[1], client, host), ""


def authorized_line(sender: str, key: str) -> str:
    """The sender may run receive-repository from its address, and
    nothing else: no shell, no forwarding, no terminal."""
    return f'restrict,from="{sender}",command="{COMMAND} {RECEIVE}" {key} {MARK}'


def is_ours(line: str) -> bool:
    return line.rstrip().endswith(" " + MARK)


def with_authorized(text: Optional[str], line: str) -> str:
    """Root's authorized_keys with our line in place of the old one (or
    added, or with none when LINE is ""), every other line as it was."""
    kept = [] if text is None else [row for row in text.splitlines() if not is_ours(row)]
    if line:
        kept.append(line)
    return "".join(row + "\n" for row in kept)


def known_hosts(peer: PeerKey) -> str:
    """The tool's own known_hosts: the peer's host key, by its address."""
    return f"{peer.address} {peer.host}\n"


def known_host_of(text: str, address: str) -> str:
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0] == address:
            return f"{fields[1]} {fields[2]}"
    return ""


def ssh_argv(peer: str, address: str) -> list[str]:
    """ssh to the peer with the tool's key and its known_hosts alone: a
    host key that is not the one the operator gave is refused, and no
    question is asked. From this server's --address, the one the peer's
    line allows (from=), whichever address the route would pick. The
    command is the forced one anyway."""
    return ["ssh", "-i", PEER_KEY, "-o", f"BindAddress={address}", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
            "-o", f"UserKnownHostsFile={PEER_KNOWN_HOSTS}", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "IdentitiesOnly=yes", "-o", f"HostKeyAlgorithms={KEY_TYPE}", "-o", "ConnectTimeout=15",
            "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", f"root@{peer}", RECEIVE]


def unsent(peer: str, repository: str, said: str) -> str:
    """A send that failed, said plainly: the change stands here, the peer
    does not have it, and how to send it again."""
    return (f"the change stands here ({repository}), but the peer {peer} does not have it: {said}; "
            f"once the peer is back, send it again with {SYNC_COMMAND}")


def ssh_said(status: int, stderr: str) -> str:
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    # The receiver's refusal is its own line; ssh's are prefixed "ssh:".
    last = lines[-1] if lines else f"exit status {status}"
    if status == 255:
        return f"ssh could not reach it ({last})"
    return f"it refused ({last})"
