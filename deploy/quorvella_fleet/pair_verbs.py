"""The verbs of a pair's repository: the keys exchanged (peer-key), the
repository sent again (sync-peer) and taken from the peer
(receive-repository, which the peer's key alone runs, over ssh)."""
import os
import sys

from . import actions, peer, peer_files, server, server_files, system
from .actions import Settings
from .errors import Interrupted, Refusal


def pair_settings() -> tuple[str, str]:
    """This server's --address and its --peer, as setup noted them."""
    here = server.settings() if server.is_set_up() else {}
    if not here.get("peer"):
        raise Refusal("this server has no peer: run quorvella-fleet setup ... --address ADDR --peer ADDR first")
    return here.get("address", ""), here["peer"]


def peer_key(accept: str, wait: float = system.DEFAULT_WAIT) -> None:
    """Without ACCEPT: the line the peer takes. With it (a file, or - for
    standard input): the peer's line taken, its key allowed to send the
    repository here and its host known to send to."""
    if os.geteuid() != 0:
        raise Refusal("peer-key reads and writes root's ssh files: run it as root")
    address, peer_address = pair_settings()
    # Under fleet.conf's lock, as setup, which writes the same files.
    try:
        with system.locked(server_files.SETTINGS, wait):
            peer_key_locked(accept, address, peer_address)
    except Interrupted as interrupted:
        interrupted.outcome = "peer-key stopped between two of its files, each whole: run it again"
        raise


def peer_key_locked(accept: str, address: str, peer_address: str) -> None:
    if not accept:
        peer.make_key()
        print(peer.this_server(address).line())
        return
    if accept == "-":
        text = sys.stdin.read()
    else:
        try:
            with open(accept, encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise Refusal(f"cannot read {accept}: {error.strerror}") from None
    key, why = peer_files.parse_peer_key(text)
    if key is None:
        raise Refusal(f"{accept}: {why}")
    if key.address != peer_address:
        raise Refusal(f"{accept} is the line of {key.address}, but this server's peer is {peer_address} "
                      "(setup --peer): run quorvella-fleet peer-key on the peer")
    changed = peer.write_authorized(peer_files.authorized_line(key.address, key.client))
    peer.write_known_host(key)
    system.say(f"{key.address} may send its repository here ({'its key written to' if changed else 'its key already in'} "
               f"{peer.authorized_keys_path()}, for receive-repository only)")
    system.say(f"this server sends its repository to {key.address} (its host key in {peer_files.PEER_KNOWN_HOSTS})")
    if not os.path.isfile(peer_files.PEER_KEY):
        system.say("this server has no key to send with yet: run quorvella-fleet peer-key and accept its "
                   f"line on {key.address}")


def sync_peer(settings: Settings) -> None:
    """The repository as it is sent again, under its lock."""
    if not settings.peer:
        raise Refusal(f"no peer to send {settings.directory} to: setup --peer names one for the repository it serves")
    place = system.place_of(settings.directory)
    fd = system.lock(place, settings.wait)
    try:
        actions.recover(place)
        actions.check_repository(place.path)
        failed = peer.send(place.path, settings.peer, settings.address)
    finally:
        os.close(fd)
    if failed:
        raise Refusal(f"the peer {settings.peer} does not have {place.path}: {failed}; "
                      f"once it is back, run {peer_files.SYNC_COMMAND} again")
    system.say(f"the peer {settings.peer} serves the same repository")


def receive_repository(settings: Settings) -> None:
    """The peer's repository, a tar stream on standard input, swapped in
    whole as a change made here would be: a refused stream, or a kill at
    any point, leaves the repository as it was or as sent, never mixed.
    Only what a change here would have written is taken (received)."""
    if sys.stdin.isatty():
        raise Refusal("receive-repository takes the peer's repository from its ssh key (quorvella-fleet peer-key), "
                      "not from a terminal")
    place = system.place_of(settings.directory)
    fd = system.lock(place, settings.wait)
    made = swapped = False
    try:
        actions.recover(place)
        made = True
        os.mkdir(place.new, 0o755)
        taken = peer.unpack(sys.stdin.buffer, place.new)
        rings = peer.take_state(place.new, taken)
        actions.check_repository(place.new)
        system.step("received")
        with system.interrupts_held():
            system.swap_in(place)
            made, swapped = False, True
        system.say(f"took the peer's repository into {place.path} ({len(taken)} files, the rings {' '.join(rings)})")
    except Interrupted as interrupted:
        interrupted.outcome = f"the repository {place.path} is {'as the peer sent it' if swapped else 'as it was'}"
        raise
    finally:
        if made:
            system.remove_unfinished(place.new)
        os.close(fd)
