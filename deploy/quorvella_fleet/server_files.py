"""What setup writes on a fleet server, decided on plain data: the options
and the package's own templates (deploy/prometheus/, deploy/server/) in,
every file's path, text and mode out. Nothing here reads the host."""
import ipaddress
import re
from dataclasses import dataclass

# The package's files, and setup's own under /etc: everything setup writes
# lives in ETC, apart from the drop-ins and the nginx site, which live
# where systemd and nginx look for them. The package's maintainer scripts
# name the same paths (debian/quorvella-fleet.prerm, .postrm).
SHARE = "/usr/share/quorvella-fleet"
ETC = "/etc/quorvella-fleet"
SETTINGS = f"{ETC}/fleet.conf"
TLS = f"{ETC}/tls"
PROMETHEUS_CONFIG = f"{ETC}/prometheus.yml"
ALERTMANAGER_CONFIG = f"{ETC}/alertmanager.yml"
TARGETS = f"{ETC}/quorvella-targets.json"
INVENTORY_RULES = f"{ETC}/quorvella-inventory.yml"
WALL_VIEWERS = f"{ETC}/wall-viewers"
CREDENTIALS = "/etc/quorvella/fleet-credentials"
PROMETHEUS_DROPIN = "/etc/systemd/system/prometheus.service.d/quorvella-fleet.conf"
ALERTMANAGER_DROPIN = "/etc/systemd/system/prometheus-alertmanager.service.d/quorvella-fleet.conf"
RECEIVER_DROPIN = "/etc/systemd/system/quorvella-receiver.service.d/quorvella-fleet.conf"
RECEIVER_DEFAULTS = "/etc/default/quorvella-receiver"
NGINX_SITE = "/etc/nginx/sites-available/quorvella-fleet"
NGINX_LINK = "/etc/nginx/sites-enabled/quorvella-fleet"
DEFAULT_REPOSITORY = "/var/lib/quorvella-fleet/repository"
# Where nginx serves the repository: https://NAME/quorvella/.
REPOSITORY_PATH = "/quorvella/"

PROMETHEUS = "prometheus.service"
ALERTMANAGER = "prometheus-alertmanager.service"
NGINX = "nginx.service"
RECEIVER = "quorvella-receiver.service"
UNITS = (PROMETHEUS, ALERTMANAGER, NGINX, RECEIVER)

# Setup's own files, and the units that read each: only setup writes them
# (each says so at its top), so one the options no longer want (the
# receiver's drop-in without --address) is setup's to take back. Never a
# seed, the operator's once written; nor the self-signed certificate,
# which screens hold a copy of and a later --self-signed takes up again.
OWN = {
    SETTINGS: (),
    PROMETHEUS_CONFIG: (PROMETHEUS,),
    PROMETHEUS_DROPIN: (PROMETHEUS,),
    ALERTMANAGER_DROPIN: (ALERTMANAGER,),
    NGINX_SITE: (NGINX,),
    NGINX_LINK: (NGINX,),
    RECEIVER_DROPIN: (RECEIVER,),
}
# systemd reads these only after a daemon-reload; their directories are
# setup's too, and go with the last of them.
DROPINS = (PROMETHEUS_DROPIN, ALERTMANAGER_DROPIN, RECEIVER_DROPIN)

HEADER = ("# Written by quorvella-fleet setup, and again by each setup that finds it\n"
          "# changed: change the options of setup rather than this file.\n")

NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*")


@dataclass(frozen=True)
class Options:
    name: str
    cert: str
    key: str
    self_signed: bool
    repository: str
    # The one address every service listens on and reaches the others at
    # (a host shared with other services, or several fleets on one
    # machine). Empty: nginx on every address, the rest on the loopback.
    address: str = ""
    # The other server of a pair, by its --address: the two Alertmanagers
    # gossip (one page from the pair, not two) and each Prometheus sends
    # its alerts to both. Empty: a server alone.
    peer: str = ""


@dataclass(frozen=True)
class Wanted:
    """One file setup keeps: its text, or, with link, a symbolic link to
    link. A seed is written once, when missing, and is the operator's
    from then on (the Alertmanager receivers, the inventory's files)."""
    path: str
    text: str = ""
    mode: int = 0o644
    link: str = ""
    seed: bool = False
    group: str = ""
    units: tuple[str, ...] = ()


class TemplateChanged(Exception):
    """A template lacks a line setup rewrites: the package is inconsistent."""


def check_name(name: str) -> str:
    if not NAME.fullmatch(name) or len(name) > 253:
        return f"'{name}' is not a host name (letters, digits, '-' and '.')"
    return ""


def check_address(address: str) -> str:
    if not address:
        return ""
    try:
        ipaddress.IPv4Address(address)
    except ValueError:
        return f"--address '{address}' is not an IPv4 address"
    return ""


def check_peer(options: Options) -> str:
    """A peer is reached at its --address, and reaches this server at
    this one's: both must be addresses, and not the same."""
    if not options.peer:
        return ""
    if not options.address:
        return ("--peer needs --address: the Alertmanagers' cluster listens on the address "
                "the other server reaches")
    try:
        ipaddress.IPv4Address(options.peer)
    except ValueError:
        return f"--peer '{options.peer}' is not an IPv4 address (the other server's --address)"
    if options.peer == options.address:
        return f"--peer {options.peer} is this server's own --address: give the other server's"
    return ""


def alertmanagers(options: Options) -> list[str]:
    """Where this server's Prometheus sends its alerts: its own
    Alertmanager, and in a pair the peer's too. Either Alertmanager alone
    then still hears of every alert, and their cluster sends each
    notification once."""
    own = f"{inner_address(options)}:9093"
    return [own, f"{options.peer}:9093"] if options.peer else [own]


def inner_address(options: Options) -> str:
    """Where the services reach each other: the loopback unless an address
    is given."""
    return options.address or "127.0.0.1"


def cert_paths(options: Options) -> tuple[str, str]:
    if options.self_signed:
        return f"{TLS}/server.crt", f"{TLS}/server.key"
    return options.cert, options.key


def certificate_names(options: Options) -> frozenset[str]:
    """What the self-signed certificate is for, as openssl names them:
    the server's name, and the address nginx is reached at by whoever asks
    by address (the loopback without --address)."""
    return frozenset({f"DNS:{options.name}", f"IP:{inner_address(options)}"})


def _replace_once(text: str, old: str, new: str, template: str) -> str:
    if text.count(old) != 1:
        raise TemplateChanged(f"{template}: expected one '{old.strip()}'")
    return text.replace(old, new)


def _without_leading_comments(text: str) -> str:
    lines = text.splitlines(keepends=True)
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    return "".join(lines).lstrip("\n")


def prometheus_config(template: str, options: Options) -> str:
    """The project's prometheus.yml with its paths made absolute and the
    repository's ring-versions.prom read through this server's own nginx,
    by the certificate's name."""
    t = "prometheus.yml"
    text = _without_leading_comments(template)
    text = _replace_once(text, "  - quorvella-rules.yml\n", f"  - {SHARE}/prometheus/quorvella-rules.yml\n", t)
    text = _replace_once(text, "  - quorvella-inventory.yml\n", f"  - {INVENTORY_RULES}\n", t)
    text = _replace_once(text, '["quorvella-targets.json"]', f'["{TARGETS}"]', t)
    text = _replace_once(text, "    metrics_path: /ring-versions.prom\n",
                         f"    metrics_path: {REPOSITORY_PATH}ring-versions.prom\n", t)
    tls = f"    tls_config:\n      server_name: {options.name}\n"
    if options.self_signed:
        tls += f"      ca_file: {cert_paths(options)[0]}\n"
    text = _replace_once(text, "    scheme: https\n", "    scheme: https\n" + tls, t)
    inner = inner_address(options)
    text = _replace_once(text, '      - targets: ["repository.replace-me.invalid"]\n',
                         f'      - targets: ["{inner}:443"]\n', t)
    targets = ", ".join(f'"{target}"' for target in alertmanagers(options))
    text = _replace_once(text, '        - targets: ["127.0.0.1:9093"]\n', f'        - targets: [{targets}]\n', t)
    return HEADER + "# Prometheus for the fleet: the package's prometheus.yml, with this server's paths.\n" + text


def nginx_site(template: str, options: Options) -> str:
    """The push site of deploy/server/, under the server's name and
    certificate, serving also the repository and the wall."""
    t = "quorvella-push.nginx"
    cert, key = cert_paths(options)
    text = _without_leading_comments(template)
    text = _replace_once(text, "    server_name _;\n", f"    server_name {options.name};\n", t)
    text = _replace_once(text, "    ssl_certificate /etc/quorvella/push-tls/server.crt;\n",
                         f"    ssl_certificate {cert};\n", t)
    text = _replace_once(text, "    ssl_certificate_key /etc/quorvella/push-tls/server.key;\n",
                         f"    ssl_certificate_key {key};\n", t)
    inner = inner_address(options)
    if options.address:
        # One address: not the others, IPv6's included.
        text = _replace_once(text, "    listen 443 ssl;\n    listen [::]:443 ssl;\n",
                             f"    listen {options.address}:443 ssl;\n", t)
    text = _replace_once(text, "http://127.0.0.1:8430/", f"http://{inner}:8430/", t)
    repository = options.repository.rstrip("/")
    extra = f"""    # The fleet's signed repository, as quorvella-fleet keeps it. Its work in
    # progress, lock and reprepro's bookkeeping are nobody's business.
    location {REPOSITORY_PATH} {{
        alias {repository}/;
        # Prometheus reads ring-versions.prom as the text format.
        types {{ text/plain prom; }}
    }}
    location ~ ^{REPOSITORY_PATH}(conf|db)/ {{ deny all; }}
    location ~ ^{REPOSITORY_PATH}(.*/)?\\. {{ deny all; }}

    # The wall, from Prometheus, for the viewers in {WALL_VIEWERS}
    # (quorvella-fleet screens add --credentials {WALL_VIEWERS} NAME).
    location /wall/ {{
        auth_basic "quorvella wall";
        auth_basic_user_file {WALL_VIEWERS};
        proxy_pass http://{inner}:9090/user/;
    }}
    location = /api/v1/query {{
        limit_except GET {{ deny all; }}
        auth_basic "quorvella wall";
        auth_basic_user_file {WALL_VIEWERS};
        proxy_pass http://{inner}:9090;
    }}

    location / {{
"""
    text = _replace_once(text, "    location / {\n", extra, t)
    return HEADER + f"# The fleet's site: pushes, the repository and the wall, as https://{options.name}/.\n" + text


# Debian's units read their flags from /etc/default, the operator's file:
# the drop-ins name every flag instead, so that file is never edited.
def prometheus_start(options: Options) -> str:
    return ("/usr/bin/prometheus --config.file=" + PROMETHEUS_CONFIG
            + " --storage.tsdb.path=/var/lib/prometheus/metrics2/"
            + f" --web.listen-address={inner_address(options)}:9090 --web.enable-remote-write-receiver"
            + f" --web.user-assets={SHARE}/wall")


# No cluster for a single server: it gossips with nobody, and Alertmanager
# asked to cluster on every address looks for a private one to announce,
# which a rented server (public and loopback addresses only) does not have.
# A pair's cluster listens on the server's --address, which it announces
# as it is, and starts from the peer's; either may start first (each tries
# the other again every 10 s), and the one that sends a notification tells
# the other, which waits --cluster.peer-timeout (15 s) before it would.
def alertmanager_start(options: Options) -> str:
    start = ("/usr/bin/prometheus-alertmanager --config.file=" + ALERTMANAGER_CONFIG
             + " --storage.path=/var/lib/prometheus/alertmanager/"
             + f" --web.listen-address={inner_address(options)}:9093")
    if not options.peer:
        return start + " --cluster.listen-address="
    return start + f" --cluster.listen-address={options.address}:9094 --cluster.peer={options.peer}:9094"


def receiver_start(defaults: str, options: Options) -> str:
    """The receiver's ARGS from its defaults file (the operator's, read at
    each setup), at the server's address. vmagent takes a second
    -remoteWrite.url as a second destination, so the flags cannot simply be
    added after $ARGS: the drop-in names them all."""
    found = re.findall(r'^ARGS="(.*)"$', defaults, re.M)
    if len(found) != 1:
        raise TemplateChanged(f"{RECEIVER_DEFAULTS}: expected one ARGS=\"...\" line")
    args = found[0]
    for old in ("-httpListenAddr=127.0.0.1:8430", "-remoteWrite.url=http://127.0.0.1:9090/"):
        if args.count(old) != 1:
            raise TemplateChanged(f"{RECEIVER_DEFAULTS}: expected one '{old}'")
        args = args.replace(old, old.replace("127.0.0.1", options.address))
    return "/usr/bin/vmagent " + args


def alertmanager_what(options: Options) -> str:
    if not options.peer:
        return "Alertmanager with the fleet's routes, alone (no cluster)"
    return (f"Alertmanager with the fleet's routes, in a cluster with the peer's at {options.peer}:9094: "
            f"both hold the same {ALERTMANAGER_CONFIG}")


def dropin(what: str, start: str) -> str:
    return (HEADER + f"# {what}\n[Service]\nExecStart=\nExecStart={start}\n")


def settings_text(options: Options) -> str:
    return (HEADER + f"name={options.name}\nrepository={options.repository}\n"
            f"certificate={cert_paths(options)[0]}\n" + (f"address={options.address}\n" if options.address else "")
            + (f"peer={options.peer}\n" if options.peer else ""))


def parse_settings(text: str) -> dict[str, str]:
    found = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and not key.startswith("#"):
            found[key.strip()] = value.strip()
    return found


def wanted(templates: dict[str, str], options: Options) -> list[Wanted]:
    """Every file of setup's, in the order it writes them. TEMPLATES holds
    prometheus.yml, alertmanager.yml and quorvella-push.nginx as the
    package ships them, and quorvella-receiver.default the receiver's
    defaults file as the host holds it (read only with an address)."""
    files = [
        Wanted(SETTINGS, settings_text(options)),
        Wanted(PROMETHEUS_CONFIG, prometheus_config(templates["prometheus.yml"], options), units=(PROMETHEUS,)),
        Wanted(TARGETS, "[]\n", seed=True, units=(PROMETHEUS,)),
        Wanted(INVENTORY_RULES, "groups: []\n", seed=True, units=(PROMETHEUS,)),
        Wanted(PROMETHEUS_DROPIN, dropin("Prometheus with the fleet's configuration, rules and wall, "
                                         "and the receiver's writes", prometheus_start(options)), units=(PROMETHEUS,)),
        Wanted(ALERTMANAGER_CONFIG, templates["alertmanager.yml"], seed=True, units=(ALERTMANAGER,)),
        Wanted(ALERTMANAGER_DROPIN, dropin(alertmanager_what(options), alertmanager_start(options)),
               units=(ALERTMANAGER,)),
        Wanted(CREDENTIALS, "", mode=0o640, seed=True, group="www-data"),
        Wanted(WALL_VIEWERS, "", mode=0o640, seed=True, group="www-data"),
        Wanted(NGINX_SITE, nginx_site(templates["quorvella-push.nginx"], options), units=(NGINX,)),
        Wanted(NGINX_LINK, link=NGINX_SITE, units=(NGINX,)),
    ]
    if options.address:
        files.append(Wanted(RECEIVER_DROPIN, dropin(
            f"The receiver at {options.address}, from the ARGS of {RECEIVER_DEFAULTS}",
            receiver_start(templates.get("quorvella-receiver.default", ""), options)), units=(RECEIVER,)))
    return files


def receivers_unset(alertmanager_text: str) -> bool:
    """The receivers as the package ships them: placeholders under
    .invalid, which reach nobody."""
    return "replace-me.invalid" in alertmanager_text
