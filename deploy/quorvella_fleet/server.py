"""The server's verbs: setup, and the server's half of status. What to
write and what conflicts is decided in server_files and server_plan; this
file asks the host (host.py) and acts, in order."""
import os
import time

from . import gate, host, peer, peer_files, server_files, server_plan, server_status, system
from .errors import Interrupted, Refusal
from .server_files import (ALERTMANAGER, ALERTMANAGER_CONFIG, ALERTMANAGER_DROPIN, DROPINS, NGINX, NGINX_LINK,
                           NGINX_SITE, PROMETHEUS, PROMETHEUS_DROPIN, RECEIVER_DEFAULTS, SETTINGS, SHARE, UNITS, Options)


def prometheus_url(address: str = "") -> str:
    """This server's Prometheus, at the address setup gave it."""
    return f"http://{address or '127.0.0.1'}:9090"


def templates() -> dict[str, str]:
    found = {}
    for name, path in (("prometheus.yml", f"{SHARE}/prometheus/prometheus.yml"),
                       ("alertmanager.yml", f"{SHARE}/prometheus/alertmanager.yml"),
                       ("quorvella-push.nginx", f"{SHARE}/server/quorvella-push.nginx")):
        text = host.read_or_none(path)
        if text is None:
            raise Refusal(f"no {path}: setup runs from the quorvella-fleet package (apt install quorvella-fleet)")
        found[name] = text
    found["quorvella-receiver.default"] = host.read_or_none(RECEIVER_DEFAULTS) or ""
    return found


def conflicts() -> list[str]:
    found = server_plan.nginx_conflicts({**host.texts("/etc/nginx/sites-enabled/*"),
                                         **host.texts("/etc/nginx/conf.d/*.conf")}, {server_files.NGINX_LINK})
    for unit, default, dropin in ((PROMETHEUS, "/etc/default/prometheus", PROMETHEUS_DROPIN),
                                  (ALERTMANAGER, "/etc/default/prometheus-alertmanager", ALERTMANAGER_DROPIN)):
        found += server_plan.service_conflicts(unit, default, host.read_or_none(default) or "",
                                               host.texts(f"/etc/systemd/system/{unit}.d/*.conf"), dropin)
    config = "/etc/prometheus/prometheus.yml"
    found += server_plan.prometheus_config_conflicts(config, host.shipped_md5("prometheus", config), host.md5_of(config))
    return found


def check_options(options: Options) -> None:
    problem = (server_files.check_name(options.name) or server_files.check_address(options.address)
               or server_files.check_peer(options))
    if problem:
        raise Refusal(problem)
    if not options.self_signed:
        for what, path in (("certificate", options.cert), ("key", options.key)):
            if not os.path.isabs(path) or not os.path.isfile(path):
                raise Refusal(f"no {what} at '{path}': give the full path of an existing file")
    if not os.path.isabs(options.repository):
        raise Refusal(f"--repository {options.repository}: give the full path")


def wait_active(unit: str) -> None:
    props = {}
    for _ in range(60):
        props = host.show(unit)
        if props.get("ActiveState") == "active":
            # A unit that dies at once still shows active for a moment.
            time.sleep(1)
            props = host.show(unit)
            if props.get("ActiveState") == "active":
                return
        if props.get("ActiveState") == "failed":
            break
        time.sleep(0.5)
    raise Refusal(f"{unit} did not start ({props.get('ActiveState', '?')}): {host.last_journal_line(unit)}")


def setup(options: Options, wait: float = system.DEFAULT_WAIT) -> None:
    if os.geteuid() != 0:
        raise Refusal("setup changes the host's services: run it as root")
    check_options(options)
    # One setup at a time: under fleet.conf's lock, which peer-key takes too.
    try:
        with system.locked(SETTINGS, wait):
            setup_locked(options, wait)
    except Interrupted as interrupted:
        interrupted.outcome = ("setup stopped between two of its steps, each file whole: run the same setup again "
                               "to finish")
        raise


def setup_locked(options: Options, wait: float) -> None:
    found_conflicts = conflicts()
    if found_conflicts:
        raise Refusal("; ".join(found_conflicts))
    try:
        wanted = server_files.wanted(templates(), options)
    except server_files.TemplateChanged as error:
        raise Refusal(f"the package's templates do not fit setup ({error})") from None
    held = host.found([w.path for w in wanted] + list(server_files.OWN))
    changes = server_plan.plan(wanted, held, server_files.OWN)
    site = held.get(NGINX_SITE) if NGINX_LINK in held else None
    nginx_restarts = server_plan.nginx_restarts(site.text if site else None,
                                                next(w.text for w in wanted if w.path == NGINX_SITE))
    done = server_plan.describe(changes) if changes else []
    cert_how = self_signed(options, done) if options.self_signed else ""
    for change in changes:
        if change.how == "removed":
            host.remove(change.wanted.path, change.wanted.path in DROPINS)
        else:
            host.put(change.wanted, wait)
    # Where init makes the repository: only its directory, which init
    # refuses to make itself.
    holder = os.path.dirname(options.repository.rstrip("/"))
    if not os.path.isdir(holder):
        os.makedirs(holder, mode=0o755)
        done.append(f"new: {holder}/ (for the repository)")
    done += pair_keys(options)
    for line in done:
        system.say(line)
    restart = server_plan.units_to_restart(changes)
    if any(c.wanted.path in DROPINS for c in changes):
        host.systemctl("daemon-reload")
    if cert_how:
        # Both read the certificate: nginx serves it, Prometheus trusts it
        # (ca_file) when it reads the repository through nginx.
        restart += [unit for unit in (NGINX, PROMETHEUS) if unit not in restart]
    if NGINX in restart:
        host.nginx_test()
    acted = bool(done)
    for unit in UNITS:
        props = host.show(unit)
        if props.get("LoadState") != "loaded":
            raise Refusal(f"{unit} is not installed here ({props.get('LoadState', '?')})")
        if props.get("UnitFileState") not in ("enabled", "static"):
            host.systemctl("enable", "--quiet", unit)
            system.say(f"enabled {unit}")
            acted = True
        if props.get("ActiveState") != "active":
            host.systemctl("reset-failed", unit)
            host.systemctl("restart", unit)
            system.say(f"started {unit}")
            acted = True
        elif unit in restart:
            reload = unit == NGINX and not nginx_restarts
            host.systemctl("reload" if reload else "restart", unit)
            system.say(f"{'reloaded' if reload else 'restarted'} {unit}")
    for unit in UNITS:
        wait_active(unit)
    if not acted:
        system.say("nothing to change")
    for line in notes(options, cert_how == "remade"):
        system.say(line)


def pair_keys(options: Options) -> list[str]:
    """In a pair, the key this server sends its repository with; alone,
    the peer's line in root's authorized_keys goes (the key pair stays,
    for a pair made again)."""
    if options.peer:
        if peer.make_key():
            return [f"new: {peer_files.PEER_KEY} (the key this server sends its repository to {options.peer} with)"]
        return []
    if peer.write_authorized(""):
        return [f"removed: the peer's line from {peer.authorized_keys_path()}"]
    return []


def pair_note(options: Options) -> str:
    """Until this server knows the peer's host key, how the operator
    exchanges the keys; the repository goes to the peer only then."""
    if not options.peer or peer.knows(options.peer):
        return ""
    try:
        line = peer.this_server(options.address).line()
    except Refusal as refusal:
        return f"the repository is not sent to {options.peer}: {refusal}"
    return (f"the repository goes to {options.peer} once the keys are exchanged: on {options.peer}, run "
            f"echo '{line}' | quorvella-fleet peer-key --accept - ; and here, the same with the line "
            f"quorvella-fleet peer-key prints there")


def self_signed(options: Options, done: list[str]) -> str:
    """Setup's own certificate made ("new"), or made anew for the names
    the options now want ("remade"), said in DONE; "" when it fits. Only
    ever the one in TLS: an operator's --cert is theirs."""
    cert, key = server_files.cert_paths(options)
    wanted = server_files.certificate_names(options)
    text = host.alt_names_text(cert, key)
    held = None if text is None else server_plan.alt_names(text)
    how = server_plan.certificate_change(wanted, held)
    if how:
        host.self_signed(options.name, sorted(wanted), cert, key)
        done.append(f"{how}: {cert} and {key} (self-signed for {', '.join(sorted(wanted))})")
    return how


def notes(options: Options, cert_remade: bool = False) -> list[str]:
    found = []
    if cert_remade:
        found.append(f"screens that were given the old certificate to trust (--ca) need the new one: "
                     f"{server_files.cert_paths(options)[0]}")
    pair = pair_note(options)
    if pair:
        found.append(pair)
    alertmanager = host.read_or_none(ALERTMANAGER_CONFIG) or ""
    if server_files.receivers_unset(alertmanager):
        found.append(f"first: alerts reach nobody until you set the receivers in {ALERTMANAGER_CONFIG} "
                     f"(placeholders under replace-me.invalid), then systemctl reload {ALERTMANAGER}")
    if not os.path.isdir(os.path.join(options.repository, "dists")):
        found.append(f"no repository at {options.repository} yet: quorvella-fleet init --dir {options.repository} "
                     f"(screens then use https://{options.name}{server_files.REPOSITORY_PATH})")
    return found


def is_set_up() -> bool:
    return os.path.isfile(SETTINGS)


def settings() -> dict[str, str]:
    return server_files.parse_settings(host.read_or_none(SETTINGS) or "")


def pair_status(address: str, peer: str) -> None:
    """Whether the peer is there: its Alertmanager in this one's cluster,
    its Prometheus ready."""
    url = f"http://{address or '127.0.0.1'}:9093"
    try:
        _, answer = system.get(f"{url}/api/v2/status")
        print(server_status.cluster_line(peer, answer, url))
    except system.Unreachable as error:
        print(server_status.cluster_line(peer, None, url, str(error)))
    try:
        code, _ = system.get(f"http://{peer}:9090/-/ready")
        print(server_status.peer_prometheus_line(peer, code))
    except system.Unreachable as error:
        print(server_status.peer_prometheus_line(peer, None, str(error)))


def unit_states() -> list[server_status.UnitState]:
    """Each service's state; the last journal line of those not running."""
    states = []
    for unit in UNITS:
        props = host.show(unit)
        state = server_status.UnitState(unit, props.get("ActiveState", ""), props.get("SubState", ""),
                                        props.get("UnitFileState", ""))
        if state.active != "active":
            state = server_status.UnitState(unit, state.active, state.sub, state.enabled, host.last_journal_line(unit))
        states.append(state)
    return states


def status(prometheus: str) -> None:
    for state in unit_states():
        print(server_status.unit_line(state))
    print(server_status.receivers_line(host.read_or_none(ALERTMANAGER_CONFIG)))
    here = settings()
    peer = here.get("peer", "")
    if peer:
        pair_status(here.get("address", ""), peer)
    url = prometheus or prometheus_url(here.get("address", ""))
    counts: dict[str, int] = {}
    try:
        for kind, promql in server_status.COUNTS:
            answer = system.query(url, f"count by (ring) ({promql})", int(time.time()))
            counts[kind] = sum(gate.values_by(answer, url, "ring").values())
    except system.Unreachable as error:
        print(server_status.counts_line(None, url, str(error)))
        return
    except Refusal as refusal:
        print(server_status.counts_line(None, url, str(refusal)))
        return
    print(server_status.counts_line(counts, url))
