import os
import re
import shutil

import pytest

from quorvella_fleet import host, server_files, server_plan, server_status
from quorvella_fleet.server_files import Options, Wanted
from quorvella_fleet.server_plan import Found
from shipped import TEMPLATES, template

SELF = Options("fleet.example.org", "", "", True, "/srv/repo")
OWN = Options("fleet.example.org", "/etc/ssl/fleet.crt", "/etc/ssl/fleet.key", False, "/srv/repo/")


def by_path(options=SELF):
    return {w.path: w for w in server_files.wanted(TEMPLATES, options)}


# --- what setup writes, from the package's own templates ---------------------------------------

def test_prometheus_config_from_the_shipped_template():
    text = by_path()[server_files.PROMETHEUS_CONFIG].text
    assert "replace-me.invalid" not in text
    assert "  - /usr/share/quorvella-fleet/prometheus/quorvella-rules.yml\n" in text
    assert "  - /etc/quorvella-fleet/quorvella-inventory.yml\n" in text
    assert '["/etc/quorvella-fleet/quorvella-targets.json"]' in text
    assert "out_of_order_time_window: 24h" in text
    assert 'targets: ["127.0.0.1:9093"]' in text
    # The repository through the server's own nginx, by the certificate's name.
    job = text[text.index("job_name: quorvella-repository"):]
    assert "metrics_path: /quorvella/ring-versions.prom" in job
    assert 'targets: ["127.0.0.1:443"]' in job
    assert "server_name: fleet.example.org" in job
    assert "ca_file: /etc/quorvella-fleet/tls/server.crt" in job
    # Only setup's header: the template's "Edit before use" would mislead.
    assert "Edit before use" not in text


def test_an_operators_certificate_is_trusted_through_the_system():
    text = by_path(OWN)[server_files.PROMETHEUS_CONFIG].text
    assert "server_name: fleet.example.org" in text and "ca_file" not in text


@pytest.mark.parametrize("options, cert, key", [
    (SELF, "/etc/quorvella-fleet/tls/server.crt", "/etc/quorvella-fleet/tls/server.key"),
    (OWN, "/etc/ssl/fleet.crt", "/etc/ssl/fleet.key"),
])
def test_nginx_site(options, cert, key):
    text = by_path(options)[server_files.NGINX_SITE].text
    assert f"    ssl_certificate {cert};\n" in text and f"    ssl_certificate_key {key};\n" in text
    assert "server_name fleet.example.org;" in text
    assert "/etc/quorvella/push-tls" not in text
    # The push endpoint as the package ships it, still with its password.
    push = text[text.index("location = /api/v1/write"):]
    assert "auth_basic_user_file /etc/quorvella/fleet-credentials;" in push.split("}")[1]
    assert "alias /srv/repo/;" in text
    assert re.search(r"location ~ \^/quorvella/\(conf\|db\)/ \{ deny all; \}", text)
    assert text.rstrip().endswith("}") and text.count("{") == text.count("}")
    # The catch-all stays last, once.
    assert text.count("location / {") == 1 and text.index("location / {") > text.index("location /wall/")


@pytest.mark.parametrize("broken, complaint", [
    ("prometheus.yml", "repository.replace-me.invalid"),
    ("prometheus.yml", "- quorvella-rules.yml"),
    ("quorvella-push.nginx", "server_name _;"),
    ("quorvella-push.nginx", "location / {"),
])
def test_a_template_that_no_longer_fits_is_refused(broken, complaint):
    templates = dict(TEMPLATES)
    templates[broken] = templates[broken].replace(complaint, "something else")
    with pytest.raises(server_files.TemplateChanged, match=re.escape(broken)):
        server_files.wanted(templates, SELF)


def test_dropins_name_every_flag():
    wanted = by_path()
    prometheus = wanted[server_files.PROMETHEUS_DROPIN].text
    assert "\nExecStart=\nExecStart=/usr/bin/prometheus " in prometheus
    for flag in ("--config.file=/etc/quorvella-fleet/prometheus.yml", "--web.enable-remote-write-receiver",
                 "--web.listen-address=127.0.0.1:9090", "--web.user-assets=/usr/share/quorvella-fleet/wall"):
        assert flag in prometheus
    alertmanager = wanted[server_files.ALERTMANAGER_DROPIN].text
    assert alertmanager.rstrip().endswith("--cluster.listen-address=")
    assert "--config.file=/etc/quorvella-fleet/alertmanager.yml" in alertmanager


RECEIVER_DEFAULTS = template("server/quorvella-receiver.default")
AT = Options("fleet.test", "", "", True, "/srv/repo", "127.0.1.1")


def test_one_address_for_every_service():
    wanted = {w.path: w for w in server_files.wanted({**TEMPLATES, "quorvella-receiver.default": RECEIVER_DEFAULTS},
                                                     AT)}
    every = "\n".join(w.text for w in wanted.values())
    # Nothing listens on, or is reached at, the loopback's usual address.
    assert "127.0.0.1" not in every
    assert "--web.listen-address=127.0.1.1:9090" in wanted[server_files.PROMETHEUS_DROPIN].text
    assert "--web.listen-address=127.0.1.1:9093" in wanted[server_files.ALERTMANAGER_DROPIN].text
    prometheus = wanted[server_files.PROMETHEUS_CONFIG].text
    assert 'targets: ["127.0.1.1:9093"]' in prometheus and 'targets: ["127.0.1.1:443"]' in prometheus
    site = wanted[server_files.NGINX_SITE].text
    assert re.findall(r"^\s*listen .*$", site, re.M) == ["    listen 127.0.1.1:443 ssl;"]
    assert "proxy_pass http://127.0.1.1:8430/api/v1/write" in site
    assert site.count("proxy_pass http://127.0.1.1:9090") == 2
    # The receiver's flags, all of them, from its defaults file: one
    # destination, at the address.
    receiver = wanted[server_files.RECEIVER_DROPIN]
    start = receiver.text.split("ExecStart=")[-1]
    assert start.startswith("/usr/bin/vmagent -httpListenAddr=127.0.1.1:8430 ")
    assert start.count("-remoteWrite.url=") == 1 and "-remoteWrite.url=http://127.0.1.1:9090/api/v1/write" in start
    assert "-remoteWrite.maxDiskUsagePerURL=2GB" in start and "$ARGS" not in start
    assert receiver.units == (server_files.RECEIVER,)
    assert "address=127.0.1.1\n" in wanted[server_files.SETTINGS].text


def test_without_an_address_nginx_listens_everywhere_and_the_receiver_keeps_its_defaults():
    wanted = by_path()
    assert server_files.RECEIVER_DROPIN not in wanted
    site = wanted[server_files.NGINX_SITE].text
    assert "    listen 443 ssl;\n    listen [::]:443 ssl;\n" in site
    assert "address=" not in wanted[server_files.SETTINGS].text


@pytest.mark.parametrize("defaults", [
    "", 'ARGS="-httpListenAddr=127.0.0.1:8430"\n',
    RECEIVER_DEFAULTS + 'ARGS="-httpListenAddr=127.0.0.1:8430"\n'])
def test_receiver_defaults_that_no_longer_fit_are_refused(defaults):
    with pytest.raises(server_files.TemplateChanged, match="quorvella-receiver"):
        server_files.wanted({**TEMPLATES, "quorvella-receiver.default": defaults}, AT)


@pytest.mark.parametrize("address, good", [
    ("", True), ("127.0.1.1", True), ("192.0.2.10", True),
    ("localhost", False), ("::1", False), ("127.0.1.256", False), ("127.0.1.1:443", False)])
def test_addresses(address, good):
    assert (server_files.check_address(address) == "") == good


def test_the_operators_files_are_seeds():
    seeds = {w.path for w in server_files.wanted(TEMPLATES, SELF) if w.seed}
    assert seeds == {server_files.ALERTMANAGER_CONFIG, server_files.TARGETS, server_files.INVENTORY_RULES,
                     server_files.CREDENTIALS, server_files.WALL_VIEWERS}


@pytest.mark.parametrize("name, good", [
    ("fleet.test", True), ("a", True), ("monitor-1.example.org", True),
    ("", False), ("-fleet", False), ("fleet..test", False), ("fleet test", False), ("fleet/test", False),
    ("x" * 64, False),
])
def test_names(name, good):
    assert (server_files.check_name(name) == "") == good


# --- what a run changes ----------------------------------------------------------------------

A = Wanted("/etc/a", "one\n")
SEED = Wanted("/etc/seed", "placeholder\n", seed=True, units=("x.service",))
LINK = Wanted("/etc/link", link="/etc/a", units=("nginx.service",))
P = Wanted("/etc/p", "p\n", units=("prometheus.service", "nginx.service"))
# Setup's own: /etc/a and /etc/p, wanted, and /etc/gone.d/own.conf, not.
MINE = {"/etc/a": (), "/etc/p": ("prometheus.service", "nginx.service"), "/etc/gone.d/own.conf": ("r.service",)}
SAME = {"/etc/a": Found("one\n"), "/etc/seed": Found("the operator's\n"), "/etc/link": Found(link="/etc/a"),
        "/etc/p": Found("p\n")}


@pytest.mark.parametrize("found, expected", [
    ({}, [("/etc/a", "new"), ("/etc/seed", "new"), ("/etc/link", "new"), ("/etc/p", "new")]),
    (SAME, []),
    ({"/etc/a": Found("edited\n"), "/etc/seed": Found("placeholder\n"), "/etc/link": Found(link="/etc/b"),
      "/etc/p": Found("p\n")}, [("/etc/a", "changed"), ("/etc/link", "changed")]),
    # A file where a link belongs, a link where a file belongs.
    ({"/etc/a": Found(link="/etc/one"), "/etc/seed": Found(""), "/etc/link": Found("text"),
      "/etc/p": Found("p\n")}, [("/etc/a", "changed"), ("/etc/link", "changed")]),
    # One of setup's own that these options no longer want goes, file or
    # link, empty or not; one not there is no change.
    ({**SAME, "/etc/gone.d/own.conf": Found("")}, [("/etc/gone.d/own.conf", "removed")]),
    ({**SAME, "/etc/gone.d/own.conf": Found(link="/x")}, [("/etc/gone.d/own.conf", "removed")]),
    ({**SAME, "/etc/gone.d/own.conf": Found()}, []),
    # Nothing else the host holds is setup's to take back.
    ({**SAME, "/etc/gone.d/other.conf": Found("x\n")}, []),
    ({"/etc/a": Found("edited\n"), "/etc/gone.d/own.conf": Found("x\n")},
     [("/etc/a", "changed"), ("/etc/seed", "new"), ("/etc/link", "new"), ("/etc/p", "new"),
      ("/etc/gone.d/own.conf", "removed")]),
])
def test_plan(found, expected):
    changes = server_plan.plan([A, SEED, LINK, P], found, MINE)
    assert [(c.wanted.path, c.how) for c in changes] == expected


def test_describe_and_units():
    assert server_plan.describe([]) == ["nothing to change"]
    changes = server_plan.plan([A, SEED, LINK, P], {"/etc/a": Found("one\n"), "/etc/gone.d/own.conf": Found("x")},
                               MINE)
    lines = server_plan.describe(changes)
    assert lines[1] == "new: /etc/link (link to /etc/a)"
    assert lines[-1] == "removed: /etc/gone.d/own.conf"
    assert server_plan.units_to_restart(changes) == ["x.service", "nginx.service", "prometheus.service", "r.service"]


def written(wanted):
    return {w.path: Found(link=w.link) if w.link else Found(w.text) for w in wanted}


def test_a_second_run_over_the_first_changes_nothing():
    wanted = server_files.wanted(TEMPLATES, SELF)
    after = written(wanted)
    assert server_plan.plan(wanted, after, server_files.OWN) == []
    other = server_files.wanted(TEMPLATES, Options("other.example.org", "", "", True, "/srv/repo"))
    assert {c.wanted.path for c in server_plan.plan(other, after, server_files.OWN)} == {
        server_files.SETTINGS, server_files.PROMETHEUS_CONFIG, server_files.NGINX_SITE}


WITH_DEFAULTS = {**TEMPLATES, "quorvella-receiver.default": template("server/quorvella-receiver.default")}
AT_FIRST = Options("fleet.test", "", "", True, "/srv/repo", "127.0.1.1")
NO_ADDRESS = Options("fleet.test", "", "", True, "/srv/repo")


def test_an_address_given_then_not_takes_the_receivers_dropin_back():
    held = written(server_files.wanted(WITH_DEFAULTS, AT_FIRST))
    wanted = server_files.wanted(WITH_DEFAULTS, NO_ADDRESS)
    changes = server_plan.plan(wanted, held, server_files.OWN)
    assert [(c.wanted.path, c.how) for c in changes if c.how == "removed"] == [
        (server_files.RECEIVER_DROPIN, "removed")]
    assert f"removed: {server_files.RECEIVER_DROPIN}" in server_plan.describe(changes)
    assert server_files.RECEIVER in server_plan.units_to_restart(changes)
    # Once done, the next run finds nothing to change.
    for c in changes:
        if c.how == "removed":
            del held[c.wanted.path]
        else:
            held[c.wanted.path] = Found(c.wanted.text)
    assert server_plan.plan(wanted, held, server_files.OWN) == []


EVERY_KIND = [SELF, OWN, AT, Options("fleet.test", "/c.crt", "/c.key", False, "/srv/repo", "192.0.2.10")]


def test_setups_own_files_are_what_it_writes_and_never_the_operators():
    own = server_files.OWN
    every = [w for options in EVERY_KIND for w in server_files.wanted(WITH_DEFAULTS, options)]
    # Every file setup writes and keeps writing is on the list, with the
    # units that read it: one added later is taken back like the rest.
    for w in every:
        if not w.seed:
            assert own.get(w.path) == w.units, w.path
    # No seed (the operator's once written), nothing setup never writes.
    assert not {w.path for w in every if w.seed} & set(own)
    assert set(own) == {w.path for w in every if not w.seed}
    assert set(server_files.DROPINS) <= set(own)


# --- the self-signed certificate ----------------------------------------------------------------

@pytest.mark.parametrize("options, names", [
    (SELF, {"DNS:fleet.example.org", "IP:127.0.0.1"}),
    (AT, {"DNS:fleet.test", "IP:127.0.1.1"}),
])
def test_certificate_names(options, names):
    assert server_files.certificate_names(options) == names


@pytest.mark.parametrize("text, names", [
    # Debian 12's and 13's openssl.
    ("X509v3 Subject Alternative Name: \n    DNS:fleet.test, IP Address:127.0.0.1\n",
     {"DNS:fleet.test", "IP:127.0.0.1"}),
    ("X509v3 Subject Alternative Name: critical\n    IP Address:192.0.2.10, DNS:a.test, DNS:b.test\n",
     {"IP:192.0.2.10", "DNS:a.test", "DNS:b.test"}),
    ("X509v3 Subject Alternative Name: \n    DNS:fleet.test, email:ops@fleet.test\n",
     {"DNS:fleet.test", "email:ops@fleet.test"}),
    # No extension (openssl says so on stderr), or no certificate read.
    ("", set()),
])
def test_alt_names(text, names):
    assert server_plan.alt_names(text) == names


WANTED = frozenset({"DNS:fleet.test", "IP:127.0.0.1"})


@pytest.mark.parametrize("held, how", [
    (None, "new"),
    (frozenset({"IP:127.0.0.1", "DNS:fleet.test"}), ""),
    (frozenset({"DNS:old.test", "IP:127.0.0.1"}), "remade"),
    # --address added, or taken away.
    (frozenset({"DNS:fleet.test", "IP:127.0.1.1"}), "remade"),
    (frozenset({"DNS:fleet.test"}), "remade"),
    # One more name than wanted, or one openssl could not read.
    (WANTED | {"DNS:www.fleet.test"}, "remade"),
    (frozenset(), "remade"),
])
def test_certificate_change(held, how):
    assert server_plan.certificate_change(WANTED, held) == how


@pytest.mark.skipif(not shutil.which("openssl"), reason="no openssl here (apt-get install openssl)")
@pytest.mark.parametrize("options", [SELF, AT])
def test_a_certificate_setup_makes_reads_back_as_made(tmp_path, options):
    """The names made with openssl -addext, read back through openssl
    x509: the same, else every setup would make it anew."""
    cert, key = str(tmp_path / "server.crt"), str(tmp_path / "server.key")
    assert host.alt_names_text(cert, key) is None
    wanted = server_files.certificate_names(options)
    host.self_signed(options.name, sorted(wanted), cert, key)
    assert os.stat(key).st_mode & 0o777 == 0o600
    held = server_plan.alt_names(host.alt_names_text(cert, key))
    assert held == wanted and server_plan.certificate_change(wanted, held) == ""
    other = server_files.certificate_names(Options("other.test", "", "", True, "/srv/repo", options.address))
    assert server_plan.certificate_change(other, held) == "remade"


# --- the host's own configuration --------------------------------------------------------------

@pytest.mark.parametrize("text, serves", [
    ("server { listen 443 ssl; }", True),
    ("server {\n    listen [::]:443 ssl http2;\n}", True),
    ("server { listen 192.0.2.1:443; }", True),
    ("server { listen 80 default_server; listen [::]:80; }", False),
    ("server { listen 8443 ssl; }", False),
    ("server {\n    # listen 443 ssl;\n    listen 80;\n}", False),
    ("server { listen 4430; }", False),
])
def test_listens_on_443(text, serves):
    assert server_plan.listens_on_443(text) == serves


def site(options):
    return {w.path: w for w in server_files.wanted(WITH_DEFAULTS, options)}[server_files.NGINX_SITE].text


@pytest.mark.parametrize("held, wanted, restarts", [
    # Moved between every address and one: a reload could not bind.
    (SELF, AT_FIRST, True), (AT_FIRST, NO_ADDRESS, True),
    (AT, AT_FIRST, False), (SELF, OWN, False), (SELF, Options("other.test", "", "", True, "/srv/repo"), False),
    # No site enabled yet (a first setup, or after apt remove): nothing bound to let go.
    (None, AT_FIRST, False),
])
def test_nginx_restarts_where_it_moves(held, wanted, restarts):
    assert server_plan.nginx_restarts(site(held) if held else None, site(wanted)) == restarts


def test_nginx_conflicts_name_the_file_and_spare_ours():
    sites = {"/etc/nginx/sites-enabled/default": "server { listen 80 default_server; }",
             "/etc/nginx/sites-enabled/shop": "server { listen 443 ssl; }",
             "/etc/nginx/sites-enabled/quorvella-fleet": "server { listen 443 ssl; }"}
    found = server_plan.nginx_conflicts(sites, {"/etc/nginx/sites-enabled/quorvella-fleet"})
    assert len(found) == 1 and found[0].startswith("/etc/nginx/sites-enabled/shop already serves port 443")


OURS = "/etc/systemd/system/prometheus.service.d/quorvella-fleet.conf"


@pytest.mark.parametrize("default, dropins, words", [
    ('ARGS=""\n', {}, []),
    ("# ARGS=\"--web.listen-address=:9091\"\nARGS=\"\"\n", {}, []),
    ('ARGS="--storage.tsdb.retention.time=90d"\n', {}, ["/etc/default/prometheus gives prometheus.service flags"]),
    ('ARGS=""\n', {OURS: "[Service]\nExecStart=\nExecStart=/usr/bin/prometheus\n"}, []),
    ('ARGS=""\n', {"/etc/systemd/system/prometheus.service.d/limits.conf": "[Service]\nLimitNOFILE=65536\n"}, []),
    ('ARGS=""\n', {"/etc/systemd/system/prometheus.service.d/mine.conf": "[Service]\nExecStart=\nExecStart=/x\n"},
     ["prometheus.service.d/mine.conf sets how prometheus.service starts"]),
])
def test_service_conflicts(default, dropins, words):
    found = server_plan.service_conflicts("prometheus.service", "/etc/default/prometheus", default, dropins, OURS)
    assert len(found) == len(words)
    for line, word in zip(found, words):
        assert word in line


@pytest.mark.parametrize("shipped, current, refused", [
    ("abc", "abc", False), ("abc", "def", True), ("", "def", False), ("abc", "", False)])
def test_prometheus_configured_otherwise(shipped, current, refused):
    found = server_plan.prometheus_config_conflicts("/etc/prometheus/prometheus.yml", shipped, current)
    assert bool(found) == refused
    assert all(line.startswith("/etc/prometheus/prometheus.yml is configured otherwise") for line in found)


# --- status ------------------------------------------------------------------------------------

@pytest.mark.parametrize("state, line", [
    (server_status.UnitState("nginx.service", "active", "running", "enabled"), "nginx.service: active (running)"),
    (server_status.UnitState("nginx.service", "active", "running", "disabled"),
     "nginx.service: active (running), disabled"),
    (server_status.UnitState("prometheus-alertmanager.service", "failed", "failed", "enabled",
                             "No private IP address found, and explicit IP not provided"),
     "prometheus-alertmanager.service: failing: No private IP address found, and explicit IP not provided"),
    (server_status.UnitState("quorvella-receiver.service", "activating", "auto-restart", "enabled", "cannot bind"),
     "quorvella-receiver.service: failing: cannot bind"),
    (server_status.UnitState("quorvella-receiver.service", "inactive", "dead", "enabled", "Stopped."),
     "quorvella-receiver.service: inactive (dead): Stopped."),
])
def test_unit_lines(state, line):
    assert server_status.unit_line(state) == line


def test_receivers_line_until_they_are_set():
    shipped = TEMPLATES["alertmanager.yml"]
    assert "still the package's placeholders" in server_status.receivers_line(shipped)
    set_ = shipped.replace("https://replace-me.invalid/", "https://hooks.example.org/")
    assert server_status.receivers_line(set_).startswith("alerts: sent to the receivers")
    assert "run quorvella-fleet setup" in server_status.receivers_line(None)


def test_counts_line():
    assert server_status.counts_line({"in the inventory": 5, "dark": 1}, "u") == \
        "screens: 5 in the inventory, 0 reached, 1 dark, 0 silent, 0 behind"
    assert server_status.counts_line(None, "http://127.0.0.1:9090", "refused").startswith(
        "screens: not counted: Prometheus at http://127.0.0.1:9090 did not answer")
