#!/usr/bin/env bash
# The fleet's server as an operator makes one: on a booted Debian 12 and a
# booted Debian 13 (systemd-nspawn, each on a private network whose only
# address is its loopback, like a rented server's public-and-loopback),
# apt installs the built quorvella-fleet package, and
# `quorvella-fleet setup --name fleet.test --self-signed` must leave
# Prometheus, Alertmanager, nginx and the receiver active; the push
# endpoint refusing a write without credentials (401) and taking one with a
# screen's credentials; Prometheus with the fleet's alerts and an
# Alertmanager to send to. A second setup says "nothing to change" and
# changes no file under /etc. Setup under another name with --address
# remakes the self-signed certificate for both and moves the receiver
# there; setup as before removes the receiver's drop-in, remakes the
# certificate again, and a third says "nothing to change". On the first
# release, apt upgrades to a later package: the receiver restarts,
# Prometheus rereads its rules, the operator is told to run setup again,
# and setup then has nothing to change. Setup beside another site on port
# 443 refuses and names it. status shows the services, the placeholder receivers and
# the counts. Setup again with the operator's own certificate changes the
# site and Prometheus' configuration, and both use it. apt remove stops the receiver and leaves no unit failed and
# the operator's files in place; apt purge leaves nothing of the fleet's
# under /etc.
#
# Needs root, namespaces, systemd-nspawn and mmdebstrap (the roots,
# tests/machines/roots.sh RELEASE-server); QA_PACKAGES names the built
# packages (fleet.deb), else they are built. SERVER_RELEASES picks the
# releases (default bookworm trixie).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
read -ra server_releases <<<"${SERVER_RELEASES:-bookworm trixie}"
RELEASES=()
for r in "${server_releases[@]}"; do RELEASES+=("$r-server"); done
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
NAME=fleet.test

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"

if [ "${1:-}" != --inside ]; then
    outside fleet-server --inside systemd-nspawn mmdebstrap dpkg-deb
fi

. "$project/tests/machines/machine.sh"
inside fleet-server
[ -f "$QA_PACKAGES/fleet.deb" ] || { echo "FAIL: no $QA_PACKAGES/fleet.deb (tests/systemd/build_packages.sh)"; exit 1; }

# Its waits (wait_for, steps.sh) ask the machine once a second.
# shellcheck disable=SC2034 # read by wait_for
WAIT_INTERVAL=1

# What a client of the server sees, from inside the machine: the name
# resolved to its loopback, the self-signed certificate trusted.
https_code() {  # machine path [curl options...]
    local m=$1 path=$2
    shift 2
    in_machine "$m" curl -s -o /dev/null -w '%{http_code}' --max-time 20 \
        --cacert /etc/quorvella-fleet/tls/server.crt --resolve "$NAME:443:127.0.0.1" "$@" "https://$NAME$path"
}
prometheus_api() { in_machine "$1" curl -fsS --max-time 20 "http://127.0.0.1:9090$2"; }

# Every file and link under /etc with its checksum or target, mode, owner
# and mtime: what a second setup must leave as it found it. Not the tool's
# lock files beside its own (.NAME.lock): every command that writes takes
# one and notes in it who holds it, configuration of nobody's.
etc_state() {  # machine
    in_machine "$1" find /etc -xdev \( -type f -o -type l \) ! -path '/etc/quorvella*/.*.lock' \
        -printf '%p %m %u:%g %T@ %l\n' | sort >"$LOG/$1.etc-meta"
    in_machine "$1" find /etc -xdev -type f ! -path '/etc/quorvella*/.*.lock' -exec md5sum {} + |
        sort -k2 >"$LOG/$1.etc-sums"
    cat "$LOG/$1.etc-meta" "$LOG/$1.etc-sums"
}

units_active() {  # machine units...
    local m=$1 unit state bad=""
    shift
    for unit in "$@"; do
        state=$(in_machine "$m" systemctl is-active "$unit" 2>/dev/null)
        [ "$state" = active ] || bad+=" $unit=$state"
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
failed_units() { in_machine "$1" systemctl list-units --failed --plain --no-legend 2>/dev/null | awk '{ print $1 }' | paste -sd' '; }
fleet_files_in_etc() {  # machine: what of the fleet's is left under /etc
    in_machine "$1" find /etc \( -iname '*quorvella*' -o -path /etc/quorvella \) -print 2>/dev/null | sort | paste -sd' '
}

SERVICES=(prometheus prometheus-alertmanager nginx quorvella-receiver)

# The names on the certificate nginx serves at ADDRESS to a client asking
# for NAME, as openssl prints them ("DNS:a, IP Address:b").
served_names() {  # machine address name
    in_machine "$1" sh -c "openssl s_client -connect $2:443 -servername $3 </dev/null 2>/dev/null |
        openssl x509 -noout -ext subjectAltName" 2>/dev/null | sed -n '2s/^ *//p'
}
receiver_at() { in_machine "$1" curl -fsS -o /dev/null --max-time 5 "http://$2:8430/health" 2>/dev/null; }
receiver_pid() { in_machine "$1" systemctl show -p MainPID --value quorvella-receiver; }
# When Prometheus last read its configuration, in whole seconds; fails,
# printing nothing, when it could not be read.
reloaded_at() {  # machine
    local at
    at=$(in_machine "$1" curl -fsS --max-time 5 http://127.0.0.1:9090/metrics |
        awk '$1 == "prometheus_config_last_reload_success_timestamp_seconds" { printf "%d", $2 }')
    [[ $at =~ ^[1-9][0-9]*$ ]] || return 1
    echo "$at"
}

# A later quorvella-fleet, for the upgrade: the same files under a higher
# version, as the next release would come.
FLEET_VERSION=$(dpkg-deb -f "$QA_PACKAGES/fleet.deb" Version)
FLEET_NEXT_VERSION=$FLEET_VERSION+next1
dpkg-deb -R "$QA_PACKAGES/fleet.deb" "$WORK/fleet-next"
sed -i "s/^Version: .*/Version: $FLEET_NEXT_VERSION/" "$WORK/fleet-next/DEBIAN/control"
dpkg-deb -b "$WORK/fleet-next" "$WORK/fleet-next.deb" >"$LOG/fleet-next.build" 2>&1 ||
    { echo "FAIL: no later fleet package: $(tail -n 1 "$LOG/fleet-next.build")"; exit 1; }

begin "boot a Debian machine per release"
machines=()
for release in "${server_releases[@]}"; do
    m=server-$release
    machine_create "$m" "$ROOTS_DIR/$release-server" || { fail "$m could not be made"; continue; }
    cp "$QA_PACKAGES/fleet.deb" "$(machine_root "$m")/root/quorvella-fleet.deb"
    cp "$WORK/fleet-next.deb" "$(machine_root "$m")/root/quorvella-fleet-next.deb"
    cp "$here/remote_write.py" "$here/throwaway_key.sh" "$(machine_root "$m")/root/"
    machine_boot_start "$m" --private-network
    machines+=("$m")
done
for m in "${machines[@]}"; do
    machine_boot_wait "$m" >"$LOG/boot.$m" 2>&1 || fail "$m did not boot: $(tail -n 5 "$LOG/boot.$m" | paste -sd'|')"
done
end_or_stop

for m in "${machines[@]}"; do
    begin "$m: apt install quorvella-fleet"
    in_machine "$m" apt-get install -y --no-install-recommends /root/quorvella-fleet.deb >"$LOG/$m.install" 2>&1 ||
        fail "apt-get install: $(tail -n 3 "$LOG/$m.install" | paste -sd'|')"
    in_machine "$m" test -x /usr/bin/quorvella-fleet || fail "no /usr/bin/quorvella-fleet"
    end_or_stop

    begin "$m: setup --name $NAME --self-signed"
    started=$(date +%s.%N)
    in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup" 2>&1 ||
        fail "setup failed: $(tail -n 3 "$LOG/$m.setup" | paste -sd'|')"
    echo "  setup took $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
    grep -q "first: alerts reach nobody until you set the receivers" "$LOG/$m.setup" ||
        fail "setup does not say the receivers are the operator's first edit"
    bad=$(units_active "$m" "${SERVICES[@]}") || fail "not active:$bad"
    end_or_stop

    begin "$m: the push endpoint"
    code=$(https_code "$m" /api/v1/write -X POST --data-binary '')
    [ "$code" = 401 ] || fail "a write without credentials got $code, not 401"
    in_machine "$m" quorvella-fleet screens add screen-one -o /root/screen-one.password >"$LOG/$m.screens" 2>&1 ||
        fail "screens add: $(tail -n 1 "$LOG/$m.screens")"
    password=$(in_machine "$m" cat /root/screen-one.password)
    # A sample of up from screen-one, as its vmagent would push it: taken,
    # and in Prometheus under the name its credentials give.
    in_machine "$m" python3 /root/remote_write.py up job=screen instance=localhost:9256 >"$WORK/$m.write"
    code=$(in_machine "$m" curl -s -o /dev/null -w '%{http_code}' --max-time 20 \
        --cacert /etc/quorvella-fleet/tls/server.crt --resolve "$NAME:443:127.0.0.1" -u "screen-one:$password" \
        -H 'Content-Encoding: snappy' -H 'Content-Type: application/x-protobuf' --data-binary @- \
        "https://$NAME/api/v1/write" <"$WORK/$m.write")
    [ "$code" = 204 ] || fail "a write with screen-one's credentials got $code, not 204 from the receiver"
    pushed() {
        prometheus_api "$m" '/api/v1/query?query=up%7Binstance%3D%22screen-one%22%2Cjob%3D%22quorvella-screens%22%7D' |
            grep -q '"instance":"screen-one"'
    }
    wait_for "screen-one's sample in Prometheus" 60 pushed
    code=$(https_code "$m" /api/v1/write -X POST -u "screen-one:wrong" --data-binary '')
    [ "$code" = 401 ] || fail "a write with a wrong password got $code, not 401"
    code=$(https_code "$m" /wall/)
    [ "$code" = 401 ] || fail "the wall without credentials got $code, not 401"
    end

    begin "$m: Prometheus has the fleet's alerts and an Alertmanager"
    prometheus_api "$m" /api/v1/rules >"$LOG/$m.rules" 2>&1 || fail "no rules from Prometheus: $(tail -n 1 "$LOG/$m.rules")"
    for alert in QuorvellaScreenDark QuorvellaScreenSilent QuorvellaAgentNotRunning QuorvellaWatchdog; do
        grep -q "\"name\":\"$alert\"" "$LOG/$m.rules" || fail "alert $alert not loaded"
    done
    alertmanagers() { prometheus_api "$m" /api/v1/alertmanagers | grep -q '"url":"http://127.0.0.1:9093/api/v2/alerts"'; }
    wait_for "Prometheus to name its Alertmanager" 60 alertmanagers
    prometheus_api "$m" /api/v1/status/flags | grep -q '"web.enable-remote-write-receiver":"true"' ||
        fail "Prometheus runs without its remote-write receiver"
    prometheus_api "$m" /api/v1/status/config | grep -q 'out_of_order_time_window: 1d' ||
        fail "Prometheus has no out-of-order window"
    in_machine "$m" curl -fsS --max-time 10 http://127.0.0.1:9093/-/ready >/dev/null 2>&1 || fail "Alertmanager is not ready"
    end

    begin "$m: the repository and the wall over HTTPS"
    # The operator's first steps: a signing key, the repository where setup
    # serves it, the server's own package published into it.
    key=$(in_machine "$m" bash -c '. /root/throwaway_key.sh && throwaway_key /root/gnupg operator')
    [ ${#key} = 40 ] || fail "no signing key made: [$key]"
    in_machine "$m" env GNUPGHOME=/root/gnupg QUORVELLA_SIGNING_KEY="$key" quorvella-fleet init >"$LOG/$m.init" 2>&1 ||
        fail "init: $(tail -n 2 "$LOG/$m.init" | paste -sd'|')"
    in_machine "$m" env GNUPGHOME=/root/gnupg QUORVELLA_SIGNING_KEY="$key" quorvella-fleet publish /root/quorvella-fleet.deb \
        >"$LOG/$m.publish" 2>&1 || fail "publish: $(tail -n 2 "$LOG/$m.publish" | paste -sd'|')"
    in_machine "$m" curl -fsS --max-time 20 --cacert /etc/quorvella-fleet/tls/server.crt --resolve "$NAME:443:127.0.0.1" \
        "https://$NAME/quorvella/dists/canary/main/binary-amd64/Packages" >"$LOG/$m.packages" 2>&1 ||
        fail "the repository's index over HTTPS: $(tail -n 1 "$LOG/$m.packages")"
    grep -qx 'Package: quorvella-fleet' "$LOG/$m.packages" || fail "the published server package is not in canary's index"
    code=$(https_code "$m" /quorvella/conf/distributions)
    [ "$code" = 403 ] || fail "reprepro's conf/ over HTTPS got $code, not 403"
    in_machine "$m" quorvella-fleet screens add --credentials /etc/quorvella-fleet/wall-viewers viewer \
        -o /root/viewer.password >/dev/null 2>&1 || fail "no wall viewer"
    viewer=$(in_machine "$m" cat /root/viewer.password)
    in_machine "$m" curl -fsS --max-time 20 --cacert /etc/quorvella-fleet/tls/server.crt --resolve "$NAME:443:127.0.0.1" \
        -u "viewer:$viewer" "https://$NAME/wall/" >"$LOG/$m.wall" 2>&1 || fail "the wall for its viewer: $(tail -n 1 "$LOG/$m.wall")"
    grep -q 'wall.js' "$LOG/$m.wall" || fail "the wall's page is not the wall"
    code=$(https_code "$m" '/api/v1/query?query=up' -u "viewer:$viewer")
    [ "$code" = 200 ] || fail "the wall's queries got $code, not 200"
    # Prometheus reads ring-versions.prom through nginx, by the name on the
    # self-signed certificate.
    repository_read() {
        prometheus_api "$m" '/api/v1/query?query=up%7Bjob%3D%22quorvella-repository%22%7D%3D%3D1' | grep -q '"job":"quorvella-repository"'
    }
    wait_for "Prometheus to read the repository's ring-versions.prom" 150 repository_read
    end

    begin "$m: a second setup changes nothing"
    etc_state "$m" >"$LOG/$m.etc-before"
    in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup2" 2>&1 ||
        fail "the second setup failed: $(tail -n 3 "$LOG/$m.setup2" | paste -sd'|')"
    grep -q "nothing to change" "$LOG/$m.setup2" || fail "the second setup said: $(paste -sd'|' "$LOG/$m.setup2")"
    etc_state "$m" >"$LOG/$m.etc-after"
    diff "$LOG/$m.etc-before" "$LOG/$m.etc-after" >"$LOG/$m.etc-diff" ||
        fail "the second setup changed under /etc: $(grep '^[<>]' "$LOG/$m.etc-diff" | head -n 4 | paste -sd'|')"
    end

    begin "$m: setup under another name at an address, then as before"
    # What changed options take back: the receiver's drop-in goes with
    # --address, and the self-signed certificate follows the name and the
    # address.
    in_machine "$m" quorvella-fleet setup --name other.test --self-signed --address 127.0.1.1 >"$LOG/$m.setup-other" 2>&1 ||
        fail "setup --address: $(tail -n 2 "$LOG/$m.setup-other" | paste -sd'|')"
    grep -q "remade: /etc/quorvella-fleet/tls/server.crt" "$LOG/$m.setup-other" ||
        fail "setup under another name did not remake the certificate: $(paste -sd'|' "$LOG/$m.setup-other")"
    wait_for "the receiver at 127.0.1.1:8430" 30 receiver_at "$m" 127.0.1.1
    served=$(served_names "$m" 127.0.1.1 other.test)
    [ "$served" = "DNS:other.test, IP Address:127.0.1.1" ] || fail "nginx at 127.0.1.1 serves a certificate for [$served]"
    in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup-back" 2>&1 ||
        fail "setup without --address: $(tail -n 2 "$LOG/$m.setup-back" | paste -sd'|')"
    grep -q "removed: /etc/systemd/system/quorvella-receiver.service.d/quorvella-fleet.conf" "$LOG/$m.setup-back" ||
        fail "setup without --address did not say it removed the receiver's drop-in: $(paste -sd'|' "$LOG/$m.setup-back")"
    in_machine "$m" test ! -e /etc/systemd/system/quorvella-receiver.service.d ||
        fail "the receiver's drop-in, or its directory, is still there"
    wait_for "the receiver at 127.0.0.1:8430" 30 receiver_at "$m" 127.0.0.1
    receiver_at "$m" 127.0.1.1 && fail "the receiver still listens at 127.0.1.1:8430"
    served=$(served_names "$m" 127.0.0.1 "$NAME")
    [ "$served" = "DNS:$NAME, IP Address:127.0.0.1" ] || fail "nginx serves a certificate for [$served], not $NAME's"
    bad=$(units_active "$m" "${SERVICES[@]}") || fail "not active:$bad"
    in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup-same" 2>&1 ||
        fail "setup once more: $(tail -n 2 "$LOG/$m.setup-same" | paste -sd'|')"
    grep -q "nothing to change" "$LOG/$m.setup-same" || fail "setup once more said: $(paste -sd'|' "$LOG/$m.setup-same")"
    end

    # One release is enough for the maintainer scripts' upgrade path.
    if [ "$m" = "${machines[0]}" ]; then
        begin "$m: apt upgrades quorvella-fleet to $FLEET_NEXT_VERSION"
        pid=$(receiver_pid "$m")
        # A time to compare with, read: none would make any time later.
        reloaded=""
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_for "when Prometheus last read its configuration, before the upgrade" 30 \
            eval 'reloaded=$(reloaded_at "$m")'
        in_machine "$m" apt-get install -y --no-install-recommends /root/quorvella-fleet-next.deb >"$LOG/$m.upgrade" 2>&1 ||
            fail "apt-get install of the later package: $(tail -n 3 "$LOG/$m.upgrade" | paste -sd'|')"
        # shellcheck disable=SC2016 # dpkg-query's field, not the shell's
        version=$(in_machine "$m" dpkg-query -W -f='${Version}' quorvella-fleet)
        [ "$version" = "$FLEET_NEXT_VERSION" ] || fail "quorvella-fleet is at $version after the upgrade"
        grep -q "^quorvella-fleet: upgraded from $FLEET_VERSION; run quorvella-fleet setup with its options again" \
            "$LOG/$m.upgrade" || fail "the upgrade did not say to run setup again"
        now=$(receiver_pid "$m")
        if [ "$now" = 0 ] || [ "$now" = "$pid" ]; then fail "the receiver was not restarted (pid $pid, then $now)"; fi
        prometheus_reloaded() {
            local now
            now=$(reloaded_at "$m") && [ "$now" -gt "$reloaded" ]
        }
        [ -z "$reloaded" ] || wait_for "Prometheus to read its configuration and rules again" 20 prometheus_reloaded
        bad=$(units_active "$m" "${SERVICES[@]}") || fail "not active after the upgrade:$bad"
        failing=$(failed_units "$m")
        [ -z "$failing" ] || fail "failed units after the upgrade: $failing"
        in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup-upgraded" 2>&1 ||
            fail "setup after the upgrade: $(tail -n 2 "$LOG/$m.setup-upgraded" | paste -sd'|')"
        grep -q "nothing to change" "$LOG/$m.setup-upgraded" ||
            fail "setup after the upgrade said: $(paste -sd'|' "$LOG/$m.setup-upgraded")"
        end
    fi

    begin "$m: setup refuses beside another site on port 443, or over another Prometheus"
    in_machine "$m" sh -c 'printf "server {\n    listen 443 ssl;\n    server_name other.test;\n}\n" >/etc/nginx/sites-enabled/other'
    if in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup-conflict" 2>&1; then
        fail "setup went ahead beside another site on 443"
    fi
    grep -q "/etc/nginx/sites-enabled/other already serves port 443" "$LOG/$m.setup-conflict" ||
        fail "the refusal does not name the site: $(paste -sd'|' "$LOG/$m.setup-conflict")"
    in_machine "$m" rm /etc/nginx/sites-enabled/other
    # Debian's prometheus.yml with a job of the operator's: theirs to move.
    in_machine "$m" cp -p /etc/prometheus/prometheus.yml /root/prometheus.yml.kept
    in_machine "$m" sh -c 'printf "  - job_name: mine\n    static_configs: [{targets: [\"127.0.0.1:9100\"]}]\n" >>/etc/prometheus/prometheus.yml'
    if in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup-prometheus" 2>&1; then
        fail "setup went ahead over a Prometheus configured otherwise"
    fi
    grep -q "/etc/prometheus/prometheus.yml is configured otherwise" "$LOG/$m.setup-prometheus" ||
        fail "the refusal does not name prometheus.yml: $(paste -sd'|' "$LOG/$m.setup-prometheus")"
    in_machine "$m" cp -p /root/prometheus.yml.kept /etc/prometheus/prometheus.yml
    end

    begin "$m: status"
    in_machine "$m" quorvella-fleet status >"$LOG/$m.status" 2>&1 || fail "status failed: $(tail -n 2 "$LOG/$m.status" | paste -sd'|')"
    sed 's/^/    /' "$LOG/$m.status"
    for unit in "${SERVICES[@]}"; do
        grep -q "^$unit.service: active (running)" "$LOG/$m.status" || fail "status does not say $unit is active"
    done
    grep -q "still the package's placeholders" "$LOG/$m.status" || fail "status does not say the receivers are placeholders"
    grep -q "^screens: 0 in the inventory, 0 reached" "$LOG/$m.status" || fail "status does not count the screens"
    # Stopped, the receiver is named with why.
    in_machine "$m" systemctl stop quorvella-receiver
    in_machine "$m" quorvella-fleet status >"$LOG/$m.status-stopped" 2>&1
    grep -q "^quorvella-receiver.service: inactive (dead): " "$LOG/$m.status-stopped" ||
        fail "status of a stopped receiver: $(grep receiver "$LOG/$m.status-stopped")"
    in_machine "$m" quorvella-fleet setup --name "$NAME" --self-signed >"$LOG/$m.setup3" 2>&1 ||
        fail "setup after the receiver stopped: $(tail -n 2 "$LOG/$m.setup3" | paste -sd'|')"
    grep -q "started quorvella-receiver.service" "$LOG/$m.setup3" || fail "setup did not start the receiver again"
    end

    begin "$m: setup again with the operator's own certificate"
    in_machine "$m" openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=$NAME" -addext "subjectAltName=DNS:$NAME" -keyout /root/own.key -out /root/own.crt >/dev/null 2>&1 ||
        fail "no certificate of the operator's"
    in_machine "$m" quorvella-fleet setup --name "$NAME" --cert /root/own.crt --key /root/own.key >"$LOG/$m.setup-cert" 2>&1 ||
        fail "setup with --cert: $(tail -n 2 "$LOG/$m.setup-cert" | paste -sd'|')"
    for changed in /etc/nginx/sites-available/quorvella-fleet /etc/quorvella-fleet/prometheus.yml; do
        grep -q "changed: $changed" "$LOG/$m.setup-cert" || fail "setup with --cert did not say it changed $changed"
    done
    grep -q "nothing to change" "$LOG/$m.setup-cert" && fail "setup with --cert said nothing changed"
    code=$(in_machine "$m" curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert /root/own.crt \
        --resolve "$NAME:443:127.0.0.1" -X POST --data-binary '' "https://$NAME/api/v1/write")
    [ "$code" = 401 ] || fail "nginx with the operator's certificate answered $code, not 401 (000: not that certificate)"
    # Prometheus trusts the operator's certificate through the system's
    # CAs, as a real CA's: no more the self-signed one.
    prometheus_api "$m" /api/v1/status/config >"$LOG/$m.config-cert" 2>&1 || fail "no configuration from Prometheus"
    grep -q 'server_name: fleet.test' "$LOG/$m.config-cert" || fail "Prometheus reads the repository by another name"
    grep -q 'ca_file: /etc/quorvella-fleet/tls/server.crt' "$LOG/$m.config-cert" &&
        fail "Prometheus still trusts the self-signed certificate alone"
    end

    begin "$m: apt remove"
    in_machine "$m" apt-get remove -y quorvella-fleet >"$LOG/$m.remove" 2>&1 ||
        fail "apt-get remove: $(tail -n 3 "$LOG/$m.remove" | paste -sd'|')"
    state=$(in_machine "$m" systemctl is-active quorvella-receiver)
    [ "$state" != active ] || fail "the receiver still runs"
    sleep 3
    failing=$(failed_units "$m")
    [ -z "$failing" ] || fail "failed units: $failing"
    bad=$(units_active "$m" prometheus prometheus-alertmanager nginx) || fail "not active after remove:$bad"
    for kept in /etc/quorvella-fleet/alertmanager.yml /etc/quorvella/fleet-credentials; do
        in_machine "$m" test -f "$kept" || fail "$kept went with the package"
    done
    end

    begin "$m: apt purge"
    in_machine "$m" apt-get purge -y quorvella-fleet >"$LOG/$m.purge" 2>&1 ||
        fail "apt-get purge: $(tail -n 3 "$LOG/$m.purge" | paste -sd'|')"
    left=$(fleet_files_in_etc "$m")
    [ -z "$left" ] || fail "left under /etc: $left"
    end
done

finish
