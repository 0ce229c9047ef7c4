"""quorvella-fleet: the fleet's server side in one command. argparse, one
sub-parser a verb; a refusal is one line on stderr and exit status 1, a
usage error exit status 2."""
import argparse
import os
import re
import signal
import sys

from . import (actions, json_verbs, pair_verbs, peer_files, received, repository, server, server_files, system,
               tool_version, verbs)
from .errors import Interrupted, Refusal

DESCRIPTION = """\
The fleet's signed apt repository, one suite per ring (canary and stable
unless the operator names others), and the screens' inventory and push
credentials. A release enters the first ring and moves ring by ring, each
step gated on the health of the ring before.

Each verb has its own --help. --dir, --key, --prometheus and --wait go
anywhere.
Exit status: 0 done, 1 refused (one line saying why), 2 a usage error;
interrupted by SIGINT, SIGTERM or SIGHUP: 130, 143 or 129, after one line
saying whether the repository (or file) is as it was or as changed, never
half of each. A closed standard output (head, grep -q) stops the output,
not the run."""

EPILOG = """\
environment (what the options default to):
  QUORVELLA_REPO_DIR     --dir (default: the repository setup serves,
                         /var/lib/quorvella-fleet/repository unless setup
                         named another; run from the source tree,
                         build-repo/ there)
  QUORVELLA_SIGNING_KEY  --key, space-separated fingerprints (--key
                         replaces them, as every option its variable)
  QUORVELLA_PROMETHEUS   --prometheus
  QUORVELLA_RINGS        the rings init makes; other verbs refuse a
                         repository whose rings differ
  QUORVELLA_SOAK, QUORVELLA_SHARE   promote's --soak and --share
  QUORVELLA_CREDENTIALS  screens' --credentials
  GNUPGHOME              the keyring holding the signing keys' secret parts

Left in the repository after every change: dists/RING/{InRelease,Release,
Release.gpg}; pool/ with every version published, for rollbacks;
quorvella-archive-keyring.gpg, the signing keys' public keys for
join-screen; ring-versions.prom, what each ring holds, for Prometheus.
Serve the directory as it is (conf/ and db/ hold nothing secret)."""

VERBS = {
    "init": ("make a new repository",
             "Makes a repository in DIR (new, or an empty directory) with the RINGs in order (default: "
             "QUORVELLA_RINGS, else canary stable), signed, each ring carrying the keyring package. "
             "No other verb makes one: they refuse a DIR that is not a repository."),
    "publish": ("add the agent's packages to the first ring",
                "Adds the packages to a ring (--ring, default the first). Without DEB: the newest "
                "build-pkg/quorvellaagent_<version>_<arch>.deb of each of amd64, arm64 and armhf, and the newest "
                "build-pkg/quorvella-fleet_<version>_all.deb (the server's package, which promote and "
                "rollback leave where it is; outside the source tree, name the DEBs). The agent comes for every "
                "architecture the ring holds, one version: a release for some of them only is refused, naming "
                "what is missing (a ring that holds none takes the architectures given, and holds those from then "
                "on). The same version from the same file changes nothing and says so: the repository is not "
                "signed again nor sent to the peer. Other bytes, a lower version, another "
                "package, or an agent of Architecture: all are refused. A later ring takes a publish only while it "
                "holds no agent. --dry-run says what would change and changes nothing."),
    "promote": ("copy a version to the next ring, gated on Prometheus",
                "Copies exactly VERSION, every architecture at once, from the ring before RING (default: "
                "the first ring that does not hold it) into RING, once Prometheus says every screen of the "
                "ring before (or --share of them) ran VERSION for --soak, none dark, silent, crash-looping, "
                "piling up players or without its agent. --override REASON promotes anyway, even with "
                "Prometheus down, and says what it overrode or could not check. RING must hold no architecture "
                "the ring before lacks. --dry-run asks the gate, then says what would change and changes nothing."),
    "rollback": ("put a ring back on a version it held",
                 "Puts RING back on VERSION, or by default on the version before the one it holds in its "
                 "history: a second rollback goes further back, never forward to the release the first "
                 "left, and is refused when there is none. Screens joined with the rollback pin go back at "
                 "their next unattended run. --dry-run says what would change and changes nothing."),
    "rings": ("print or set the rings",
              "Prints the rings in order; with RINGs, sets them. A ring added (anywhere) gets the keyring package; "
              "an empty ring drops; a ring that holds the agent cannot be dropped. The rings that hold the agent "
              "keep their order, the rollout's: a release reaches each through the gate of the one before, and "
              "the first takes every publish. --reorder changes that order anyway, and says which ring is now "
              "the first. --dry-run says what would change and changes nothing."),
    "keyring": ("publish a new keyring package",
                "Publishes quorvella-archive-keyring, the signing keys' public keys, into every ring. Every "
                "change does so too whenever the keys named differ from the newest package's."),
    "sign": ("sign every ring again",
             "Signs every ring again with the keys named now. After restoring a backup of the repository, "
             "sign again: screens keep the newer InRelease they have until then."),
    "list": ("what the rings hold, and their history",
             "Prints what the rings (or RING) hold, one \"ring|main|arch: package version\" a line, then "
             "each ring's history."),
    "status": ("the server's services, each ring's versions and keys, and its screens",
               "On a server set up by setup: each service's state (and, when it is not running, its last "
               "journal line), whether the Alertmanager receivers are still the placeholders, and the "
               "fleet's screens as its Prometheus counts them; in a pair (setup --peer), whether the peer's "
               "Alertmanager is in this one's cluster and the peer's Prometheus is ready. "
               "Per ring: the agent version, the keyring package version, the keys that sign it and when "
               "they expire; with --prometheus, its screens in the inventory, reached, dark and silent."),
    "setup": ("make this host the fleet's server",
              "Sets up Prometheus (the fleet's rules and wall, the inventory's targets, the screens' pushes), "
              "Alertmanager (no cluster; with --peer, a cluster with the other server's, and the key this server sends "
              "the repository to it with: see peer-key), nginx (https://NAME/: the screens' pushes, the repository under "
              "/quorvella/ and the wall under /wall/) and the receiver, through drop-ins and files of its own "
              f"under {server_files.ETC}; enables and starts each. Run again, it changes only what differs, "
              "removes what of its own the options no longer want (the receiver's drop-in without --address; "
              "without --peer, the pair: Alertmanager alone again, alerts to its own, the peer's line in root's "
              "authorized_keys), "
              "and says \"nothing to change\" when nothing does. Refuses, naming the file, where the host "
              "serves port 443 already or starts Prometheus or Alertmanager otherwise. Needs root and the "
              "quorvella-fleet package."),
    "screens": ("the screens' push credentials: add, revoke, list",
                "The password file nginx checks, one line a screen (its name and a SHA-512 crypt hash), "
                "replaced whole, mode 640, group www-data. NAME is the screen's name in the inventory."),
    "peer-key": ("the pair's ssh keys: print this server's line, or take the peer's",
                 "Prints one line: this server's --address, the key it sends its repository to the peer with "
                 f"(made when missing, {peer_files.PEER_KEY}) and its ssh host key. With --accept FILE (or - for "
                 "standard input), takes the peer's line: root's ~/.ssh/authorized_keys gets one line of the "
                 "tool's, marked 'quorvella-fleet peer', letting the peer's key run receive-repository from the "
                 "peer's address and nothing else (the file's other lines stay), and the peer's host key goes to "
                 f"{peer_files.PEER_KNOWN_HOSTS}. Run it on both servers, each taking the other's line."),
    "sync-peer": ("send the repository to the peer again",
                  "Sends the repository, whole, to the peer setup --peer named, which swaps it in under its own "
                  "lock. Every change (init, publish, promote, rollback, rings, keyring, sign) does so; run this "
                  "once the peer is back after a change it missed."),
    "receive-repository": ("take the peer's repository (run by the peer's key, over ssh)",
                           "Reads a tar of the peer's repository on standard input and swaps it in as a change "
                           "made here would be. It takes only what a change here writes: dists/ and pool/ of "
                           "the repository's rings, architectures and packages, the keyring and "
                           "ring-versions.prom, reprepro's db/ files by their names, conf/rings and "
                           "conf/history, each checked by what it says; conf/distributions is made here from "
                           "the rings and the keys of the keyring received. It refuses the whole stream, in one "
                           "line naming the member, for any other file (conf/options, conf/incoming, "
                           "conf/updates, conf/pulls, a hook), a link or device, an executable file, a file over "
                           f"{received.size_text(received.MEMBER_LIMIT)} or a stream over "
                           f"{received.size_text(received.STREAM_LIMIT)}, and the repository stays as it was. Run by "
                           "the command= of the peer's line in root's authorized_keys, not by hand."),
    "inventory": ("Prometheus' targets and the inventory's rules",
                  "Reads the inventory (INVENTORY, or standard input), one screen a line, INSTANCE RING "
                  "RELEASE [SITE [MODE]], and writes the pulled screens' targets (standard output, or -o) "
                  "and the rules recording every screen (-r), each file whole. A pulled screen's INSTANCE "
                  "is host:port, a pushed one's its name, as its credentials. With a repository "
                  "(--dir or QUORVELLA_REPO_DIR), a RING must be one of its rings. A bad line refuses "
                  "the whole inventory and the files stay."),
}


def add_common(parser: argparse.ArgumentParser, prefix: str) -> None:
    group = parser.add_argument_group("everywhere")
    group.add_argument("--dir", dest=prefix + "dir", default=None, metavar="DIR", help="the repository")
    group.add_argument("--key", dest=prefix + "key", action="append", default=[], metavar="FPR",
                       help="a signing key's full fingerprint; repeat to sign with several while one replaces another")
    group.add_argument("--prometheus", dest=prefix + "prometheus", default=None, metavar="URL",
                       help="the fleet's Prometheus")
    add_wait(group, prefix)


def add_wait(parser: argparse._ActionsContainer, prefix: str) -> None:
    parser.add_argument("--wait", dest=prefix + "wait", type=seconds, default=None, metavar="SECONDS",
                        help="how long to wait while another quorvella-fleet changes the same repository or file, "
                             f"then refuse (default {system.DEFAULT_WAIT:g})")


def seconds(text: str) -> float:
    if not re.fullmatch(r"[0-9]{1,5}(\.[0-9]+)?", text):
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds")
    return float(text)


def wait_of(args: argparse.Namespace) -> float:
    for value in (getattr(args, "wait", None), getattr(args, "top_wait", None)):
        if value is not None:
            return value
    return system.DEFAULT_WAIT


class VerbParser(argparse.ArgumentParser):
    """A verb's parser: an argument it does not know is its usage error,
    shown with its usage, not the top-level one argparse would show."""

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[override]
        parsed, extra = super().parse_known_args(args, namespace)
        if extra:
            self.error("unrecognized arguments: " + " ".join(extra))
        return parsed, extra


def build_parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="quorvella-fleet", description=DESCRIPTION, epilog=EPILOG,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    add_common(top, "top_")
    top.add_argument("--version", action="version", version=f"quorvella-fleet {tool_version.own_version()}",
                     help="print the tool's version (the package's) and exit")
    sub = top.add_subparsers(dest="verb", metavar="VERB", required=True, parser_class=VerbParser)
    parsers = {}
    for verb, (summary, text) in VERBS.items():
        parsers[verb] = sub.add_parser(verb, help=summary, description=text)
        # setup's --key is the certificate's.
        if verb not in ("screens", "setup"):
            add_common(parsers[verb], "")
    parsers["init"].add_argument("rings", nargs="*", metavar="RING")
    parsers["publish"].add_argument("--ring", "--suite", dest="ring", default="", metavar="RING",
                                    help="the ring to publish into (default the first)")
    parsers["publish"].add_argument("debs", nargs="*", metavar="DEB")
    promote = parsers["promote"]
    promote.add_argument("version", metavar="VERSION")
    promote.add_argument("ring", nargs="?", default="", metavar="RING")
    promote.add_argument("--soak", default=os.environ.get("QUORVELLA_SOAK", "24h"), metavar="DURATION",
                         help="how long the ring before must have run VERSION: 90m, 24h, 3d (default 24h)")
    promote.add_argument("--share", default=os.environ.get("QUORVELLA_SHARE", "100"), metavar="PERCENT",
                         help="the share of its screens that must be ready (default 100)")
    promote.add_argument("--override", default=None, metavar="REASON", help="promote although the gate refuses")
    parsers["rollback"].add_argument("ring", metavar="RING")
    parsers["rollback"].add_argument("version", nargs="?", default="", metavar="VERSION")
    parsers["rings"].add_argument("rings", nargs="*", metavar="RING")
    parsers["rings"].add_argument("--reorder", action="store_true",
                                  help="let the rings that hold the agent change their order (the rollout's)")
    for verb in ("publish", "promote", "rollback", "rings"):
        parsers[verb].add_argument("--dry-run", action="store_true",
                                   help="say what would change, and change nothing")
    parsers["list"].add_argument("ring", nargs="?", default="", metavar="RING")
    for verb in ("list", "status"):
        parsers[verb].add_argument("--json", action="store_true",
                                   help="one JSON document for scripts (its keys: JSON OUTPUT in quorvella-fleet(1))")
    screens = parsers["screens"].add_subparsers(dest="screens_verb", metavar="add|revoke|list", required=True)
    for verb, text in (("add", "a new random password for NAME, printed once (or written to -o FILE, mode 600)"),
                       ("revoke", "NAME may write no more"), ("list", "the names that may write")):
        one = screens.add_parser(verb, help=text, description=text)
        add_common(one, "")
        one.add_argument("--credentials", "--file", dest="credentials", default=None, metavar="FILE",
                         help="the password file (QUORVELLA_CREDENTIALS, default /etc/quorvella/fleet-credentials)")
        if verb != "list":
            one.add_argument("name", metavar="NAME")
        if verb == "add":
            one.add_argument("-o", dest="out", default="", metavar="FILE",
                             help="write the password to FILE, a new file, mode 600, instead of printing it")
    setup = parsers["setup"]
    setup.add_argument("--name", required=True, metavar="NAME", help="the server's name, as screens reach it")
    tls = setup.add_mutually_exclusive_group(required=True)
    tls.add_argument("--cert", default="", metavar="FILE", help="the certificate (chain) for NAME; with --key")
    tls.add_argument("--self-signed", action="store_true",
                     help=f"make a certificate for NAME (and ADDR) in {server_files.TLS}, again when they change")
    setup.add_argument("--key", dest="cert_key", default="", metavar="FILE", help="the certificate's key")
    add_wait(setup, "")
    setup.add_argument("--repository", default=server_files.DEFAULT_REPOSITORY, metavar="DIR",
                       help=f"the repository nginx serves (default {server_files.DEFAULT_REPOSITORY})")
    setup.add_argument("--address", default="", metavar="ADDR",
                       help="the one IPv4 address every service listens on and reaches the others at "
                            "(default: nginx on every address, the rest on 127.0.0.1)")
    setup.add_argument("--peer", default="", metavar="ADDR",
                       help="the other server of a pair, by its --address: the two Alertmanagers form a "
                            "cluster on port 9094 (one page from the pair) and each Prometheus sends its "
                            "alerts to both; needs --address")
    parsers["peer-key"].add_argument("--accept", default="", metavar="FILE",
                                     help="the line quorvella-fleet peer-key printed on the peer (- for standard input)")
    inventory = parsers["inventory"]
    inventory.add_argument("source", nargs="?", default="-", metavar="INVENTORY")
    inventory.add_argument("-o", dest="targets", default="", metavar="TARGETS.json",
                           help="write Prometheus' targets to this file (default standard output)")
    inventory.add_argument("-r", dest="rules", default="", metavar="RULES.yml",
                           help="write the rules recording every screen to this file")
    return top


def in_source_tree(project: str) -> bool:
    """Run from the source tree: PROJECT's deploy/quorvella_fleet is this
    package (installed, the tool's directory is /usr/share/quorvella-fleet,
    and /usr/share no project)."""
    try:
        return os.path.samefile(os.path.join(project, "deploy", "quorvella_fleet"), os.path.dirname(os.path.abspath(__file__)))
    except OSError:
        return False


def settings_of(args: argparse.Namespace, project: str) -> actions.Settings:
    # On a server set up by setup, its repository and Prometheus are the
    # defaults; run from the source tree, build-repo/; elsewhere, where
    # setup would serve it.
    here = server.settings() if server.is_set_up() else {}
    source = in_source_tree(project)
    directory = (getattr(args, "dir", None) or args.top_dir or os.environ.get("QUORVELLA_REPO_DIR")
                 or here.get("repository")
                 or (os.path.join(project, "build-repo") if source else server_files.DEFAULT_REPOSITORY))
    # Keys named as options replace the variable's, as every option does.
    keys = (args.top_key + getattr(args, "key", [])) or os.environ.get("QUORVELLA_SIGNING_KEY", "").split()
    prometheus = (getattr(args, "prometheus", None) or args.top_prometheus or os.environ.get("QUORVELLA_PROMETHEUS", "")
                  or (server.prometheus_url(here.get("address", "")) if here else ""))
    wanted = os.environ.get("QUORVELLA_RINGS", "").split()
    # The peer gets the repository setup serves, not another named by --dir.
    peer = here.get("peer", "") if here and same_place(directory, here.get("repository", "")) else ""
    return actions.Settings(directory, keys, prometheus, wanted, project if source else "", peer, here.get("address", ""),
                            wait=wait_of(args))


def same_place(one: str, other: str) -> bool:
    return bool(other) and os.path.realpath(one.rstrip("/") or "/") == os.path.realpath(other.rstrip("/") or "/")


def dispatch(args: argparse.Namespace, settings: actions.Settings) -> None:
    verb = args.verb
    if getattr(args, "json", False):
        if verb == "list":
            json_verbs.list_json(settings, args.ring)
        else:
            json_verbs.status_json(settings)
        return
    if verb == "init":
        verbs.init(settings, args.rings)
    elif verb == "publish":
        verbs.publish(settings, args.ring, args.debs, args.dry_run)
    elif verb == "promote":
        verbs.promote(settings, args.version, args.ring, args.soak, args.share, args.override, args.dry_run)
    elif verb == "rollback":
        verbs.rollback(settings, args.ring, args.version, args.dry_run)
    elif verb == "rings":
        if not args.rings and (args.reorder or args.dry_run):
            raise Refusal("--reorder and --dry-run go with the rings to set: quorvella-fleet rings RING...")
        verbs.rings_verb(settings, args.rings, args.reorder, args.dry_run)
    elif verb == "keyring":
        verbs.keyring(settings)
    elif verb == "sign":
        verbs.sign(settings)
    elif verb == "list":
        verbs.list_verb(settings, args.ring)
    elif verb == "status":
        if server.is_set_up():
            server.status(settings.prometheus)
            if not os.path.isdir(os.path.join(settings.directory, "dists")):
                print(f"repository: none at {settings.directory} (quorvella-fleet init)")
                return
        verbs.status(settings)
    elif verb == "setup":
        if args.cert and not args.cert_key:
            raise Refusal("--cert needs --key")
        if args.cert_key and not args.cert:
            raise Refusal("--key goes with --cert")
        server.setup(server_files.Options(args.name, os.path.abspath(args.cert) if args.cert else "",
                                          os.path.abspath(args.cert_key) if args.cert_key else "",
                                          args.self_signed, args.repository, args.address, args.peer),
                     settings.wait)
    elif verb == "peer-key":
        pair_verbs.peer_key(args.accept, settings.wait)
    elif verb == "sync-peer":
        pair_verbs.sync_peer(settings)
    elif verb == "receive-repository":
        pair_verbs.receive_repository(settings)
    elif verb == "screens":
        dispatch_screens(args, settings.wait)
    elif verb == "inventory":
        dispatch_inventory(args, settings)


def dispatch_screens(args: argparse.Namespace, wait: float) -> None:
    file = args.credentials or os.environ.get("QUORVELLA_CREDENTIALS") or "/etc/quorvella/fleet-credentials"
    if args.screens_verb == "add":
        verbs.screens_add(file, args.name, args.out, wait)
    elif args.screens_verb == "revoke":
        verbs.screens_revoke(file, args.name, wait)
    else:
        verbs.screens_list(file)


def dispatch_inventory(args: argparse.Namespace, settings: actions.Settings) -> None:
    named = getattr(args, "dir", None) or args.top_dir or os.environ.get("QUORVELLA_REPO_DIR")
    rings = None
    # Only a repository named is asked for its rings: an inventory can be
    # made before any repository, and a stray build-repo/ must not judge it.
    if named:
        place = system.place_of(settings.directory)
        actions.inspect(place, settings.wait)
        rings = actions.stored_rings(place.path)
    if args.source == "-":
        text = sys.stdin.read()
    else:
        try:
            with open(args.source, encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise Refusal(f"cannot read the inventory {args.source}: {error.strerror}") from None
    verbs.inventory_verb(args.source, text, rings, args.targets, args.rules, settings.wait)


def main(argv: list[str], project: str, command: bool = False) -> int:
    """COMMAND: run as the command, whose process ends with this run. A
    signal once the run is over is then ignored, its outcome standing;
    otherwise (a test calling main) the handlers and mask before come back."""
    handlers = system.catch_interrupts()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    out = sys.stdout
    try:
        args = build_parser().parse_args(argv)
        sys.stdout = system.Output(out)
        status = run(args, project)
        sys.stdout.flush()
        if sys.stdout.failed:
            system.stderr_line(f"cannot write standard output: {sys.stdout.failed}")
            status = status or 1
        return status
    except Interrupted as interrupted:
        return said_interrupted(interrupted)
    finally:
        sys.stdout = out
        if command:
            system.release_interrupts({one: signal.SIG_IGN for one in handlers})
        else:
            system.release_interrupts(handlers)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def run(args: argparse.Namespace, project: str) -> int:
    try:
        settings = settings_of(args, project)
        dispatch(args, settings)
        # The run is over: a signal from now on changes nothing, and waits.
        signal.pthread_sigmask(signal.SIG_BLOCK, system.INTERRUPTS)
    except Refusal as refusal:
        system.stderr_line(str(refusal))
        return 1
    except Interrupted as interrupted:
        return said_interrupted(interrupted)
    except OSError as error:
        # A file the tool could not write or read: still one line.
        system.stderr_line(system.file_error(error))
        return 1
    # A change made here that the peer did not take: never a success.
    for line in settings.unsent:
        system.stderr_line(line)
    return 1 if settings.unsent else 0


def said_interrupted(interrupted: Interrupted) -> int:
    """The one line of an interrupted run, whatever else went wrong on the
    way up; the status a shell gives a run the signal ended."""
    name = signal.Signals(interrupted.signum).name
    system.stderr_line(f"interrupted ({name}): {interrupted.outcome or 'nothing was changed'}")
    return 128 + interrupted.signum
