#!/usr/bin/env bash
# The fleet's apt repository (deploy/quorvella-fleet) and a screen joined to
# it (deploy/join-screen), without root and without touching this machine's apt:
# a throwaway signing key, small packages of versions 1.0 and 1.1 for the
# three architectures, canary then promotion, signatures checked by gpgv and
# by apt itself, reading a screen's files from a scratch root through a
# private apt configuration; unattended-upgrades' own matcher taking the
# ring's packages and no other ring's; the promotion gate asking a real
# Prometheus, loaded with a few hours of a small fleet's series; and a
# rollback that unattended-upgrades itself follows on a scratch root (as
# root: it installs only as root).
set -u
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
fleet=$project/deploy/quorvella-fleet
join=$project/deploy/join-screen

. "$here/../skip_unless_ci.sh"
. "$here/../plain_cases.sh"
. "$here/../fleet/throwaway_key.sh"
for tool in reprepro gpg gpgv dpkg-deb apt-get apt-config; do
    command -v "$tool" >/dev/null || skip_unless_ci "$tool is missing (scripts/install-deps fleet)"
done

WORK=$(mktemp -d /tmp/qa-publish.XXXXXX)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
REPO=$WORK/repo
fail() { echo "  $*"; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }
ARCHES="amd64 arm64 armhf"

# --- fixtures ---------------------------------------------------------------

make_deb() {  # version arch directory [marker]
    local stage=$WORK/stage-$1-$2
    rm -rf "$stage"
    mkdir -p "$stage/DEBIAN" "$stage/usr/sbin" "$3"
    printf '#!/bin/sh\necho %s %s\n' "$1" "${4:-}" >"$stage/usr/sbin/quorvellaagent"
    chmod 755 "$stage/usr/sbin/quorvellaagent"
    cat >"$stage/DEBIAN/control" <<EOF
Package: quorvellaagent
Version: $1
Architecture: $2
Section: admin
Priority: optional
Maintainer: Fleet test <fleet@quorvella.invalid>
Description: stand-in for the agent's package
EOF
    dpkg-deb --root-owner-group --build "$stage" "$3/quorvellaagent_$1_$2.deb" >/dev/null
}

# The operator's key, the key that replaces it, and a stranger's key.
OPERATOR_HOME=$WORK/gnupg-operator
OLD_KEY=$(throwaway_key "$OPERATOR_HOME" operator)
NEW_KEY=$(throwaway_key "$OPERATOR_HOME" successor)
STRANGER_HOME=$WORK/gnupg-stranger
STRANGER_KEY=$(throwaway_key "$STRANGER_HOME" stranger)
[ ${#OLD_KEY} = 40 ] && [ ${#NEW_KEY} = 40 ] && [ ${#STRANGER_KEY} = 40 ] ||
    { echo "FAIL: could not make the test keys"; exit 1; }
GNUPGHOME=$STRANGER_HOME gpg --batch --export "$STRANGER_KEY" >"$WORK/stranger.gpg"
GNUPGHOME=$OPERATOR_HOME gpg --batch --export "$NEW_KEY" >"$WORK/new-only.gpg"
for arch in $ARCHES; do
    make_deb 1.0 "$arch" "$WORK/debs-1.0"
    make_deb 1.1 "$arch" "$WORK/debs-1.1"
    make_deb 1.2 "$arch" "$WORK/debs-1.2"
done
# 1.1 again, built with other bytes.
make_deb 1.1 amd64 "$WORK/debs-rebuilt" rebuilt
make_deb 1.1 i386 "$WORK/debs-i386"
make_deb 1.3 all "$WORK/debs-all"
make_deb 1.3 amd64 "$WORK/debs-other" && dpkg-deb -R "$WORK/debs-other/quorvellaagent_1.3_amd64.deb" "$WORK/other" &&
    sed -i 's/^Package: .*/Package: someone-elses/' "$WORK/other/DEBIAN/control" &&
    dpkg-deb --root-owner-group --build "$WORK/other" "$WORK/debs-other/someone-elses_1.3_amd64.deb" >/dev/null &&
    rm "$WORK/debs-other/quorvellaagent_1.3_amd64.deb"

# Runs quorvella-fleet with the operator's key(s).
run_publish() {
    GNUPGHOME=$OPERATOR_HOME QUORVELLA_SIGNING_KEY=${SIGNING:-$OLD_KEY} "$fleet" --dir "$REPO" "$@" \
        >"$WORK/publish.log" 2>&1
}
# As apt judges a signed file: at least one good signature by a key of the
# keyring and no bad one (while one key replaces another the file carries a
# signature by each, and a screen knows one of them).
signed_for() {  # keyring file
    local status
    status=$(gpgv --status-fd 1 --keyring "$1" "$2" 2>/dev/null)
    grep -q '^\[GNUPG:\] GOODSIG ' <<<"$status" && ! grep -q '^\[GNUPG:\] BADSIG ' <<<"$status"
}
verify() { signed_for "$2" "$REPO/dists/$1/InRelease"; }  # suite keyring
# "arch version" lines of a suite's Packages files.
held() {  # suite
    local arch
    for arch in $ARCHES; do
        echo "$arch $(awk '/^Package: quorvellaagent$/ { p = 1 } p && /^Version:/ { print $2; exit }' \
            "$REPO/dists/$1/main/binary-$arch/Packages")"
    done
}
all_at() { local arch; for arch in $ARCHES; do echo "$arch $1"; done; }
field() { sed -n "s/^$2: //p" "$REPO/dists/$1/Release"; }
target_version() {  # ring
    sed -n "s/^quorvella_ring_version_info{ring=\"$1\",version=\"\\([^\"]*\\)\"} 1\$/\\1/p" "$REPO/ring-versions.prom"
}
# Every file of the repository, named, with its bytes.
tree_sum() { (cd "$REPO" && find . -type f -print0 | sort -z | xargs -0 sha256sum) | sha256sum; }
# The repository's path is a link to a generation beside it: removed, or
# copied as a tree of its own, with it.
remove_repo() { rm -rf "$1" "$(dirname "$1")/.$(basename "$1")".*; }
copy_repo() { remove_repo "$2" && cp -a "$1/." "$2"; }
# What lies beside a repository other than its lock and the generation it
# serves: what a run left.
beside_repo() {  # path
    local served
    served=$(readlink "$1" 2>/dev/null)
    find "$(dirname "$1")" -mindepth 1 -maxdepth 1 -name ".$(basename "$1").*" ! -name '*.lock' \
        ! -name "${served:-/}" -printf '%f\n' | sort | xargs
}
# A refusal: quorvella-fleet fails with status 1 and a one-line error
# holding the words.
expect_refusal() {  # words quorvella-fleet-arguments...
    local words=$1
    shift
    run_publish "$@"
    local status=$?
    [ "$status" = 1 ] || { fail "$* exited $status, not 1 (refused): $(cat "$WORK/publish.log")"; return; }
    grep -q -- "$words" "$WORK/publish.log" || fail "refused $* without saying \"$words\": $(cat "$WORK/publish.log")"
    [ "$(grep -c '^quorvella-fleet: ' "$WORK/publish.log")" = 1 ] ||
        fail "refusing $*, not one line of error: $(cat "$WORK/publish.log")"
}
fingerprints_in() { gpg --show-keys --with-colons "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }' | sort; }

# --- cases, in order: each builds on the repository the one before left ----

first_publish_and_release_fields() {
    run_publish init || fail "init: $(cat "$WORK/publish.log")"
    run_publish publish "$WORK"/debs-1.0/*.deb || fail "publish 1.0: $(cat "$WORK/publish.log")"
    run_publish promote 1.0 --override 'the first release' || fail "promote: $(cat "$WORK/publish.log")"
    grep -q 'gate overridden (the first release)' "$WORK/publish.log" ||
        fail "the override is not printed: $(cat "$WORK/publish.log")"
    local suite
    for suite in canary stable; do
        expect_eq "$suite Origin" QuorvellaAgent "$(field "$suite" Origin)"
        expect_eq "$suite Label" QuorvellaAgent "$(field "$suite" Label)"
        expect_eq "$suite Suite" "$suite" "$(field "$suite" Suite)"
        expect_eq "$suite Codename" "$suite" "$(field "$suite" Codename)"
        expect_eq "$suite Architectures" "$ARCHES" "$(field "$suite" Architectures)"
        expect_eq "$suite Components" main "$(field "$suite" Components)"
        expect_eq "$suite packages" "$(all_at 1.0)" "$(held "$suite")"
        # The first publish carries the keys' package, so every screen
        # joined from then on installs it.
        grep -q '^Package: quorvella-archive-keyring$' "$REPO/dists/$suite/main/binary-armhf/Packages" ||
            fail "the first publish left no keyring package in $suite"
    done
}

signatures_verify_with_the_exported_keyring_only() {
    local keyring=$REPO/quorvella-archive-keyring.gpg suite
    head -c 5 "$keyring" | grep -q -e '-----' && fail "the keyring is armored; apt wants it binary"
    expect_eq "keys in the exported keyring" "$OLD_KEY" "$(fingerprints_in "$keyring")"
    for suite in canary stable; do
        verify "$suite" "$keyring" || fail "$suite InRelease does not verify with the exported keyring"
        gpgv --keyring "$keyring" "$REPO/dists/$suite/Release.gpg" "$REPO/dists/$suite/Release" \
            >/dev/null 2>&1 || fail "$suite Release.gpg does not verify"
        verify "$suite" "$WORK/stranger.gpg" && fail "$suite InRelease verifies with a stranger's key"
    done
    sed 's/^Suite: canary$/Suite: stable/' "$REPO/dists/canary/InRelease" >"$WORK/forged"
    cmp -s "$WORK/forged" "$REPO/dists/canary/InRelease" && fail "the forgery changed nothing"
    signed_for "$keyring" "$WORK/forged" && fail "an InRelease with a changed Suite still verifies"
}

canary_gets_the_new_version_and_stable_keeps_the_old() {
    run_publish publish "$WORK"/debs-1.1/*.deb || fail "publish 1.1: $(cat "$WORK/publish.log")"
    expect_eq "canary" "$(all_at 1.1)" "$(held canary)"
    expect_eq "stable" "$(all_at 1.0)" "$(held stable)"
    expect_eq "canary's target version" 1.1 "$(target_version canary)"
    expect_eq "stable's target version" 1.0 "$(target_version stable)"
    verify canary "$REPO/quorvella-archive-keyring.gpg" || fail "canary no longer verifies"
}

publishing_again_is_idempotent_and_a_changed_build_is_refused() {
    local before after
    before=$(cat "$REPO"/dists/*/main/binary-*/Packages "$REPO"/pool/main/q/quorvellaagent/* | sha256sum)
    run_publish publish "$WORK"/debs-1.1/*.deb || fail "publishing 1.1 again failed: $(cat "$WORK/publish.log")"
    run_publish publish "$WORK"/debs-rebuilt/*.deb && fail "1.1 with other bytes was accepted"
    grep -q 'reprepro refused' "$WORK/publish.log" || fail "no word of the rebuilt 1.1: $(cat "$WORK/publish.log")"
    run_publish publish "$WORK"/debs-1.0/quorvellaagent_1.0_amd64.deb && fail "1.0 over canary's 1.1 was accepted"
    grep -q 'newer than 1.0' "$WORK/publish.log" || fail "no reason given for refusing 1.0: $(cat "$WORK/publish.log")"
    run_publish publish "$WORK"/debs-i386/*.deb && fail "an i386 package was accepted"
    grep -q 'architecture i386 is not one of' "$WORK/publish.log" || fail "no word of i386: $(cat "$WORK/publish.log")"
    after=$(cat "$REPO"/dists/*/main/binary-*/Packages "$REPO"/pool/main/q/quorvellaagent/* | sha256sum)
    expect_eq "indexes and pool after publishing again" "$before" "$after"
    expect_eq "canary" "$(all_at 1.1)" "$(held canary)"
    verify canary "$REPO/quorvella-archive-keyring.gpg" || fail "canary no longer verifies"
}

nothing_is_published_without_a_usable_key() {
    local before
    before=$(sha256sum "$REPO"/dists/*/InRelease)
    SIGNING=" " run_publish publish "$WORK"/debs-1.1/*.deb && fail "published with no key"
    grep -q 'no signing key' "$WORK/publish.log" || fail "no word of the missing key: $(cat "$WORK/publish.log")"
    SIGNING=${OLD_KEY: -16} run_publish sign && fail "signed with a short key id"
    grep -q 'is not a full fingerprint' "$WORK/publish.log" || fail "no word of the short key id: $(cat "$WORK/publish.log")"
    SIGNING=$STRANGER_KEY run_publish sign && fail "signed with a key whose secret part is elsewhere"
    grep -q "no secret key $STRANGER_KEY" "$WORK/publish.log" || fail "no word of the missing secret key: $(cat "$WORK/publish.log")"
    run_publish publish --suite testing "$WORK"/debs-1.1/*.deb && fail "published into a suite named testing"
    grep -q 'no such ring: testing' "$WORK/publish.log" || fail "no word of the unknown ring: $(cat "$WORK/publish.log")"
    expect_eq "InRelease files after the refusals" "$before" "$(sha256sum "$REPO"/dists/*/InRelease)"
}

promote_brings_canary_to_stable() {
    run_publish promote 1.1 --override 'watched by hand' || fail "promote: $(cat "$WORK/publish.log")"
    expect_eq "stable" "$(all_at 1.1)" "$(held stable)"
    expect_eq "canary" "$(all_at 1.1)" "$(held canary)"
    expect_eq "stable's target version" 1.1 "$(target_version stable)"
    verify stable "$REPO/quorvella-archive-keyring.gpg" || fail "stable does not verify after promotion"
    expect_eq "stable's Suite" stable "$(field stable Suite)"
}

# --- a screen's files, read by apt and unattended-upgrades -----------------

# A scratch root holding what join-screen writes, and an apt configuration
# that reads only that root: no file of this machine's apt is read or
# written.
join_scratch_screen() {  # ring keyring
    local root=$WORK/screen-$1
    rm -rf "$root"
    mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/apt/preferences.d" "$root/var/lib/dpkg" \
        "$root/var/lib/apt/lists/partial" "$root/var/cache/apt/archives/partial"
    # Debian's own unattended-upgrades list, which join-screen must add to.
    cat >"$root/etc/apt/apt.conf.d/50unattended-upgrades" <<'EOF'
Unattended-Upgrade::Origins-Pattern {
        "origin=Debian,codename=${distro_codename},label=Debian-Security";
};
EOF
    cat >"$root/var/lib/dpkg/status" <<'EOF'
Package: quorvellaagent
Status: install ok installed
Priority: optional
Section: admin
Maintainer: Fleet test <fleet@quorvella.invalid>
Architecture: amd64
Version: 1.0
Description: stand-in for the agent's package

EOF
    "$join" --root "$root" --repo "file://$REPO" --ring "$1" --keyring "$2" >"$WORK/join.log" 2>&1 ||
        fail "join-screen: $(cat "$WORK/join.log")"
    # apt does not read Signed-By below its Dir: point it into the root.
    sed -i "s|^Signed-By: /|Signed-By: $root/|" "$root/etc/apt/sources.list.d/quorvella.sources"
    cat >"$WORK/apt-$1.conf" <<EOF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
APT::Sandbox::User "root";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
EOF
    SCREEN_ROOT=$root
}
screen_apt() {  # ring command...
    local ring=$1
    shift
    APT_CONFIG=$WORK/apt-$ring.conf "$@"
}
candidate() { screen_apt "$1" apt-cache policy quorvellaagent | awk '/Candidate:/ { print $2 }'; }

join_screen_writes_the_screens_files() {
    join_scratch_screen canary "$REPO/quorvella-archive-keyring.gpg"
    local root=$SCREEN_ROOT
    cmp -s "$REPO/quorvella-archive-keyring.gpg" "$root/usr/share/keyrings/quorvella-archive-keyring.gpg" ||
        fail "the keyring was not installed as given"
    expect_eq "sources" "Types: deb
URIs: file://$REPO
Suites: canary
Components: main
Signed-By: $root/usr/share/keyrings/quorvella-archive-keyring.gpg" \
        "$(grep -v '^#' "$root/etc/apt/sources.list.d/quorvella.sources")"
    expect_eq "unattended-upgrades origins, Debian's first" \
        'origin=Debian,codename=${distro_codename},label=Debian-Security
origin=QuorvellaAgent,suite=canary' \
        "$(screen_apt canary apt-config dump --format '%v%n' Unattended-Upgrade::Origins-Pattern | sed '/^$/d')"
    # A ring rolled back: the agent pinned to the repository's version,
    # nothing else, and unattended-upgrades allowed to install it.
    expect_eq "downgrades unattended-upgrades may make" true \
        "$(screen_apt canary apt-config dump --format '%v' Unattended-Upgrade::Allow-downgrade)"
    expect_eq "the rollback pin" 'Package: quorvellaagent
Pin: release o=QuorvellaAgent,l=QuorvellaAgent
Pin-Priority: 1001' "$(grep -v '^Explanation:' "$root/etc/apt/preferences.d/quorvella-rollback")"
    expect_eq "periodic settings none of the screen's files made" '1 1' \
        "$(screen_apt canary apt-config dump --format '%v ' APT::Periodic::Update-Package-Lists \
            APT::Periodic::Unattended-Upgrade | sed 's/ $//')"
    grep -qx 'ARGS="-config.path /etc/prometheus/quorvella-process-exporter.yml -web.listen-address :9256 -children=false -threads=false -gather-smaps=false"' \
        "$root/etc/default/prometheus-process-exporter" || fail "exporter ARGS: $(grep ARGS= "$root/etc/default/prometheus-process-exporter")"
    cmp -s "$project/deploy/screen/process-exporter.yml" "$root/etc/prometheus/quorvella-process-exporter.yml" ||
        fail "the exporter's configuration differs from deploy/screen/process-exporter.yml"

    # A screen whose policy already says whether to upgrade keeps it.
    printf 'APT::Periodic::Update-Package-Lists "1";\nAPT::Periodic::Unattended-Upgrade "0";\n' \
        >"$root/etc/apt/apt.conf.d/20auto-upgrades"
    "$join" --root "$root" --repo "file://$REPO" --ring stable --keyring "$REPO/quorvella-archive-keyring.gpg" \
        --listen 127.0.0.1:9300 >/dev/null 2>&1 || fail "join-screen again, into stable"
    [ -e "$root/etc/apt/apt.conf.d/21quorvella-auto-upgrades" ] &&
        fail "join-screen set periodic settings the screen had: $(cat "$root/etc/apt/apt.conf.d/21quorvella-auto-upgrades")"
    grep -q '^Suites: stable$' "$root/etc/apt/sources.list.d/quorvella.sources" || fail "the screen did not move to stable"
    grep -q '"origin=QuorvellaAgent,suite=stable";' "$root/etc/apt/apt.conf.d/52quorvella-unattended-upgrades" ||
        fail "unattended-upgrades still follows canary"
    grep -q -- '-web.listen-address 127.0.0.1:9300 ' "$root/etc/default/prometheus-process-exporter" ||
        fail "--listen was not applied"

    # The operator's rings, told to join-screen as quorvella-fleet rings prints them.
    QUORVELLA_RINGS="canary early stable" "$join" --root "$root" --repo "file://$REPO" --ring early \
        --keyring "$REPO/quorvella-archive-keyring.gpg" >"$WORK/join.log" 2>&1 || fail "joining early: $(cat "$WORK/join.log")"
    grep -q '^Suites: early$' "$root/etc/apt/sources.list.d/quorvella.sources" || fail "the screen did not move to early"

    # What join-screen refuses, leaving no file behind.
    local bad=$WORK/screen-bad
    mkdir -p "$bad"
    gpg --enarmor <"$REPO/quorvella-archive-keyring.gpg" >"$WORK/armored.asc" 2>/dev/null
    local args words
    while IFS='|' read -r words args; do
        # shellcheck disable=SC2086
        "$join" --root "$bad" $args >"$WORK/join.log" 2>&1 && fail "join-screen accepted: $args"
        grep -q "^join-screen: .*$words" "$WORK/join.log" || fail "join-screen refused $args without saying \"$words\": $(cat "$WORK/join.log")"
    done <<EOF
no such ring: testing|--repo file://$REPO --ring testing --keyring $REPO/quorvella-archive-keyring.gpg
no such ring: early|--repo file://$REPO --ring early --keyring $REPO/quorvella-archive-keyring.gpg
not a URL apt can fetch from|--repo $REPO --ring canary --keyring $REPO/quorvella-archive-keyring.gpg
is armored|--repo file://$REPO --ring canary --keyring $WORK/armored.asc
no keyring at|--repo file://$REPO --ring canary --keyring $WORK/none.gpg
not an address to listen on|--repo file://$REPO --ring canary --keyring $REPO/quorvella-archive-keyring.gpg --listen 9256
are needed|--ring canary --keyring $REPO/quorvella-archive-keyring.gpg
EOF
    expect_eq "files left by refused joins" "" "$(find "$bad" -type f)"
}

# A screen of a pair's: one -remoteWrite.url per server, in the order
# given, the rest once (vmagent takes a flag given once for every URL).
# The same server twice, a third, or one in the clear: refused.
join_screen_pushes_to_both_servers_of_a_pair() {
    local root=$WORK/screen-pair args a=https://fleet-a.test/api/v1/write b=https://fleet-b.test/api/v1/write
    mkdir -p "$root"
    printf 'secret\n' >"$WORK/pair.password"
    printf -- '-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n' >"$WORK/pair-ca.crt"
    local push=(--user screen-1 --password-file "$WORK/pair.password" --ca "$WORK/pair-ca.crt")
    "$join" --root "$root" --repo "file://$REPO" --ring canary --keyring "$REPO/quorvella-archive-keyring.gpg" \
        --push "$a" --push "$b" "${push[@]}" >"$WORK/join.log" 2>&1 || { fail "join-screen: $(cat "$WORK/join.log")"; return; }
    args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$root/etc/default/quorvella-push")
    expect_eq "its vmagent's destinations" "-remoteWrite.url=$a -remoteWrite.url=$b" \
        "$(tr ' ' '\n' <<<"$args" | grep -e '^-remoteWrite.url=' | xargs)"
    expect_eq "flags of the URLs, once each" "1 1 1" \
        "$(for flag in basicAuth.username=screen-1 tlsCAFile= tmpDataPath=; do grep -o -e "-remoteWrite.$flag" <<<"$args" | wc -l; done | xargs)"
    grep -q "pushes to $a $b as screen-1" "$WORK/join.log" || fail "join-screen did not name both servers: $(cat "$WORK/join.log")"
    # Joined again to one server: the other is gone.
    "$join" --root "$root" --repo "file://$REPO" --ring canary --keyring "$REPO/quorvella-archive-keyring.gpg" \
        --push "$b" "${push[@]}" >"$WORK/join.log" 2>&1 || fail "join-screen to one: $(cat "$WORK/join.log")"
    expect_eq "destinations after joining to one" "1" "$(grep -o -e '-remoteWrite.url=' "$root/etc/default/quorvella-push" | wc -l)"
    local words extra
    mkdir -p "$WORK/screen-bad-pair"
    while IFS='|' read -r words extra; do
        # shellcheck disable=SC2086
        "$join" --root "$WORK/screen-bad-pair" --repo "file://$REPO" --ring canary \
            --keyring "$REPO/quorvella-archive-keyring.gpg" $extra "${push[@]}" >"$WORK/join.log" 2>&1 &&
            fail "join-screen accepted: $extra"
        grep -q "^join-screen: .*$words" "$WORK/join.log" || fail "join-screen refused $extra without saying \"$words\": $(cat "$WORK/join.log")"
    done <<EOF
twice: the pair's other server|--push $a --push $a
at most twice|--push $a --push $b --push https://fleet-c.test/api/v1/write
not an https URL|--push $a --push http://fleet-b.test/api/v1/write
EOF
    expect_eq "files left by refused joins" "" "$(find "$WORK/screen-bad-pair" -type f)"
}

# A screen of a pair's with --repo twice: its sources name a mirror list
# of both servers, the first tried first; with --ca, apt checks each https
# server against it by its name. apt itself, with the first server gone,
# takes the ring from the second. Joined again to one: as a screen alone.
join_screen_takes_both_repositories_of_a_pair() {
    local root a=https://fleet-a.test/quorvella/ b=https://fleet-b.test:8443/quorvella
    local key=$REPO/quorvella-archive-keyring.gpg
    join_scratch_screen canary "$key"
    root=$SCREEN_ROOT
    printf -- '-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n' >"$WORK/repo-ca.crt"
    "$join" --root "$root" --repo "$a" --repo "$b" --ring canary --keyring "$key" --ca "$WORK/repo-ca.crt" \
        >"$WORK/join.log" 2>&1 || { fail "join-screen: $(cat "$WORK/join.log")"; return; }
    expect_eq "the sources" "URIs: mirror+file:/etc/apt/quorvella-mirrors.txt" \
        "$(grep '^URIs:' "$root/etc/apt/sources.list.d/quorvella.sources")"
    expect_eq "the mirror list" "$(printf '%s\tpriority:1\n%s\tpriority:2' "$a" "$b/")" \
        "$(grep -v '^#' "$root/etc/apt/quorvella-mirrors.txt")"
    expect_eq "apt's CA for each server" 'Acquire::https::fleet-a.test::CaInfo "/etc/quorvella/repo-ca.crt";
Acquire::https::fleet-b.test::CaInfo "/etc/quorvella/repo-ca.crt";' \
        "$(grep -v '^//' "$root/etc/apt/apt.conf.d/60quorvella-repo-ca")"
    cmp -s "$WORK/repo-ca.crt" "$root/etc/quorvella/repo-ca.crt" || fail "the CA was not installed as given"
    grep -q "follows the canary ring of $a $b;" "$WORK/join.log" || fail "join-screen did not name both: $(cat "$WORK/join.log")"

    # apt through the list: the first server gone, the second serves.
    "$join" --root "$root" --repo "file://$WORK/gone-server/" --repo "file://$REPO" --ring canary --keyring "$key" \
        >"$WORK/join.log" 2>&1 || { fail "join-screen to two files: $(cat "$WORK/join.log")"; return; }
    [ ! -e "$root/etc/apt/apt.conf.d/60quorvella-repo-ca" ] || fail "a CA for apt left without --ca"
    sed -i "s|^URIs: mirror+file:/|URIs: mirror+file:$root/|; s|^Signed-By: /|Signed-By: $root/|" \
        "$root/etc/apt/sources.list.d/quorvella.sources"
    screen_apt canary apt-get update >"$WORK/apt.log" 2>&1 || fail "apt-get update through the list: $(cat "$WORK/apt.log")"
    expect_eq "canary's candidate from the second server" 1.1 "$(candidate canary)"

    "$join" --root "$root" --repo "file://$REPO" --ring canary --keyring "$key" >"$WORK/join.log" 2>&1 ||
        fail "join-screen to one: $(cat "$WORK/join.log")"
    expect_eq "the sources of a screen alone" "URIs: file://$REPO" \
        "$(grep '^URIs:' "$root/etc/apt/sources.list.d/quorvella.sources")"
    expect_eq "the pair's files left" "" \
        "$(ls "$root/etc/apt/quorvella-mirrors.txt" "$root/etc/apt/apt.conf.d/60quorvella-repo-ca" \
            "$root/etc/quorvella/repo-ca.crt" 2>/dev/null)"

    local words extra
    mkdir -p "$WORK/screen-bad-repos"
    printf 'secret\n' >"$WORK/repos.password"
    while IFS='|' read -r words extra; do
        # shellcheck disable=SC2086
        "$join" --root "$WORK/screen-bad-repos" --ring canary --keyring "$key" $extra >"$WORK/join.log" 2>&1 &&
            fail "join-screen accepted: $extra"
        grep -q "^join-screen: .*$words" "$WORK/join.log" || fail "join-screen refused $extra without saying \"$words\": $(cat "$WORK/join.log")"
    done <<EOF
twice: the pair's other server|--repo $a --repo $a
twice: the pair's other server|--repo $b --repo $b/
at most twice|--repo $a --repo $b --repo https://fleet-c.test/quorvella/
not a URL apt can fetch from: fleet-b|--repo $a --repo fleet-b.test/quorvella/
no PEM certificate|--repo $a --repo $b --ca $key
go with --push|--repo $a --repo $b --ca $WORK/repo-ca.crt --password-file $WORK/repos.password
go with --push|--repo $a --ca $WORK/repo-ca.crt
EOF
    expect_eq "files left by refused joins" "" "$(find "$WORK/screen-bad-repos" -type f)"
}

apt_takes_the_rings_versions() {
    join_scratch_screen canary "$REPO/quorvella-archive-keyring.gpg"
    screen_apt canary apt-get update >"$WORK/apt.log" 2>&1 || fail "apt-get update: $(cat "$WORK/apt.log")"
    grep -q '^[WE]:' "$WORK/apt.log" && fail "apt-get update complained: $(cat "$WORK/apt.log")"
    expect_eq "canary candidate" 1.1 "$(candidate canary)"
    screen_apt canary apt-cache policy quorvellaagent | grep -qE '^ +1\.1 1001$' ||
        fail "the repository's agent is not pinned at 1001: $(screen_apt canary apt-cache policy quorvellaagent)"
    screen_apt canary apt-get install -y -q --download-only quorvellaagent >"$WORK/apt.log" 2>&1 ||
        fail "apt-get could not fetch the package: $(cat "$WORK/apt.log")"
    # A stable screen while canary runs ahead.
    REPO=$WORK/repo-behind
    run_publish init && run_publish publish "$WORK"/debs-1.0/*.deb &&
        run_publish promote 1.0 --override 'the first release' && run_publish publish "$WORK"/debs-1.1/*.deb ||
        fail "publish into a second repository: $(cat "$WORK/publish.log")"
    join_scratch_screen stable "$REPO/quorvella-archive-keyring.gpg"
    screen_apt stable apt-get update >"$WORK/apt.log" 2>&1 || fail "apt-get update (stable): $(cat "$WORK/apt.log")"
    expect_eq "stable candidate while canary has 1.1" 1.0 "$(candidate stable)"
}

# unattended-upgrades' own origin matcher, on the package files apt read:
# the ring's suite is allowed, the other ring's is not.
unattended_upgrades_takes_its_ring_only() {
    [ -x /usr/bin/unattended-upgrade ] && /usr/bin/python3 -c 'import apt_pkg' 2>/dev/null ||
        skip_case "unattended-upgrades and python3-apt are not installed" || return 0
    local ring verdicts
    for ring in canary stable; do
        join_scratch_screen "$ring" "$REPO/quorvella-archive-keyring.gpg"
        # This screen sees both suites; its policy names one.
        sed -i 's/^Suites: .*/Suites: canary stable/' "$SCREEN_ROOT/etc/apt/sources.list.d/quorvella.sources"
        screen_apt "$ring" apt-get update >"$WORK/apt.log" 2>&1 || fail "apt-get update: $(cat "$WORK/apt.log")"
        verdicts=$(screen_apt "$ring" /usr/bin/python3 - <<'EOF' 2>&1
import types, apt_pkg
apt_pkg.init_config()
apt_pkg.init_system()
uu = types.ModuleType("unattended_upgrade")
exec(compile(open("/usr/bin/unattended-upgrade").read(), "unattended-upgrade", "exec"), uu.__dict__)
allowed = uu.get_allowed_origins()
cache = apt_pkg.Cache(None)
for version in cache["quorvellaagent"].version_list:
    for package_file, _ in version.file_list:
        if package_file.archive != "now":
            print(package_file.archive, uu.is_allowed_origin(package_file, allowed))
EOF
)
        expect_eq "$ring screen: suites unattended-upgrades may take" \
            "canary $([ "$ring" = canary ] && echo True || echo False)
stable $([ "$ring" = stable ] && echo True || echo False)" "$(sort <<<"$verdicts")"
    done
}

# An index that claims another version, served under every name apt may
# ask for it by (its own, and its hash's, as the Release lists them); the
# Release and its signatures unchanged.
tamper_index() {  # dists-of-a-suite directory-in-it
    local dists=$1 dir=$2 name digest
    sed -i 's/^Version: 1.1$/Version: 9.9/' "$dists/$dir/Packages"
    gzip -9nc "$dists/$dir/Packages" >"$dists/$dir/Packages.gz"
    for name in Packages Packages.gz; do
        digest=$(awk -v f="$dir/$name" '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == f { print $1 }' \
            "$dists/Release")
        [ -z "$digest" ] || [ ! -e "$dists/$dir/by-hash/SHA256/$digest" ] ||
            cp "$dists/$dir/$name" "$dists/$dir/by-hash/SHA256/$digest"
    done
}

apt_refuses_a_tampered_an_unsigned_and_a_strangers_repository() {
    local variant saved=$REPO
    local -A reason=([tampered]='Hash Sum mismatch' [unsigned]="repo-unsigned canary Release.* is not signed"
        [stranger]="NO_PUBKEY ${STRANGER_KEY: -16}|Missing key $STRANGER_KEY")
    for variant in tampered unsigned stranger; do
        copy_repo "$saved" "$WORK/repo-$variant"
        REPO=$WORK/repo-$variant
        case $variant in
            tampered) tamper_index "$REPO/dists/canary" main/binary-amd64 ;;
            unsigned) rm "$REPO/dists/canary/InRelease" "$REPO/dists/canary/Release.gpg" ;;
            stranger)
                GNUPGHOME=$STRANGER_HOME QUORVELLA_SIGNING_KEY=$STRANGER_KEY "$fleet" --dir "$REPO" sign \
                    >/dev/null 2>&1 || fail "re-signing with the stranger's key"
                ;;
        esac
        join_scratch_screen canary "$saved/quorvella-archive-keyring.gpg"
        screen_apt canary apt-get update >"$WORK/apt.log" 2>&1 && ! grep -q '^[WE]:' "$WORK/apt.log" &&
            fail "apt-get update took the $variant repository: $(cat "$WORK/apt.log")"
        # The reason itself: a repository apt cannot reach fails too, and
        # must not pass for one it refused.
        grep -qE "${reason[$variant]}" "$WORK/apt.log" ||
            fail "apt did not refuse the $variant repository for its fault (${reason[$variant]}): $(cat "$WORK/apt.log")"
        expect_eq "candidate from the $variant repository (1.0 installed)" 1.0 "$(candidate canary)"
    done
    REPO=$saved
}

# The keys' package a screen would get from the repository now.
newest_keyring_package() { find "$REPO/pool/main/q/quorvella-archive-keyring" -name '*_all.deb' | sort | tail -n 1; }
keys_in_package() {  # deb
    dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/keyrings/quorvella-archive-keyring.gpg >"$WORK/from-package.gpg"
    fingerprints_in "$WORK/from-package.gpg"
}

# A new key: the repository is signed by both while the screens learn it,
# through the keyring package, then by the new one alone. Naming the keys is
# all it takes: the package follows them.
signing_key_rotation() {
    local keyring=$REPO/quorvella-archive-keyring.gpg before
    before=$(newest_keyring_package)
    SIGNING="$OLD_KEY $NEW_KEY" run_publish sign || fail "signing with both keys: $(cat "$WORK/publish.log")"
    expect_eq "keys exported during the overlap" "$(printf '%s\n' "$OLD_KEY" "$NEW_KEY" | sort)" \
        "$(fingerprints_in "$keyring")"
    [ "$(newest_keyring_package)" != "$before" ] || fail "no new keyring package for the new key"
    expect_eq "keys in the keyring package during the overlap" "$(fingerprints_in "$keyring")" \
        "$(keys_in_package "$(newest_keyring_package)")"
    GNUPGHOME=$OPERATOR_HOME gpg --batch --export "$OLD_KEY" >"$WORK/old-only.gpg"
    verify canary "$WORK/old-only.gpg" || fail "a screen with the old key alone rejects the overlap"
    verify stable "$WORK/new-only.gpg" || fail "the new key does not verify the overlap"
    join_scratch_screen canary "$WORK/old-only.gpg"
    screen_apt canary apt-get update >"$WORK/apt.log" 2>&1 && ! grep -q '^E:' "$WORK/apt.log" ||
        fail "apt with the old key alone refuses a repository signed by both: $(cat "$WORK/apt.log")"
    screen_apt canary apt-cache policy quorvella-archive-keyring | grep -q 'Candidate: [0-9]' ||
        fail "the screens are not offered the keyring package"
    grep -q '^Package: quorvella-archive-keyring$' "$REPO/dists/stable/main/binary-armhf/Packages" ||
        fail "stable does not offer the keyring package"
    SIGNING=$NEW_KEY run_publish sign || fail "signing with the new key alone: $(cat "$WORK/publish.log")"
    verify canary "$WORK/new-only.gpg" || fail "the new key does not verify after the switch"
    verify canary "$WORK/old-only.gpg" && fail "the old key still verifies after the switch"
    expect_eq "keys exported after the switch" "$NEW_KEY" "$(fingerprints_in "$keyring")"
    expect_eq "keys in the keyring package after the switch" "$NEW_KEY" "$(keys_in_package "$(newest_keyring_package)")"
}

# A screen that missed the overlap keeps the old key alone, in the file its
# keyring package installed, and refuses every update; joining it again
# with the new keyring mends it, although the package owns the file.
a_stranded_screen_is_mended_by_joining_again() {
    GNUPGHOME=$OPERATOR_HOME gpg --batch --export "$OLD_KEY" >"$WORK/old-only.gpg"
    join_scratch_screen canary "$WORK/old-only.gpg"
    local root=$SCREEN_ROOT
    mkdir -p "$root/var/lib/dpkg/info"
    echo /usr/share/keyrings/quorvella-archive-keyring.gpg >"$root/var/lib/dpkg/info/quorvella-archive-keyring.list"
    printf '%s\n' 'Package: quorvella-archive-keyring' 'Status: install ok installed' 'Priority: optional' \
        'Section: misc' 'Maintainer: Fleet test <fleet@quorvella.invalid>' 'Architecture: all' \
        'Version: 2020.01.01.000000' 'Description: keys' '' >>"$root/var/lib/dpkg/status"
    screen_apt canary apt-get update >"$WORK/apt.log" 2>&1
    grep -qE "NO_PUBKEY ${NEW_KEY: -16}|Missing key $NEW_KEY" "$WORK/apt.log" ||
        fail "a screen with the old key alone is not refused for the new key: $(cat "$WORK/apt.log")"
    "$join" --root "$root" --repo "file://$REPO" --ring canary --keyring "$WORK/new-only.gpg" >"$WORK/join.log" 2>&1 ||
        fail "join-screen again: $(cat "$WORK/join.log")"
    grep -q 'of the package quorvella-archive-keyring replaced' "$WORK/join.log" ||
        fail "join-screen did not say it replaced the package's keyring: $(cat "$WORK/join.log")"
    cmp -s "$WORK/new-only.gpg" "$root/usr/share/keyrings/quorvella-archive-keyring.gpg" ||
        fail "joining again kept the old keyring"
    sed -i "s|^Signed-By: /|Signed-By: $root/|" "$root/etc/apt/sources.list.d/quorvella.sources"
    screen_apt canary apt-get update >"$WORK/apt.log" 2>&1 && ! grep -q '^[WE]:' "$WORK/apt.log" ||
        fail "the screen joined again still refuses the repository: $(cat "$WORK/apt.log")"
}

# Each refusal: one line saying what was wrong, and the repository as it was.
refusals_say_what_is_wrong_and_change_nothing() {
    local before
    before=$(tree_sum)
    SIGNING=" " expect_refusal 'no signing key' sign
    SIGNING=${OLD_KEY: -16} expect_refusal 'is not a full fingerprint' sign
    SIGNING=$STRANGER_KEY expect_refusal "no secret key $STRANGER_KEY" sign
    expect_refusal 'is the package someone-elses' publish "$WORK/debs-other/someone-elses_1.3_amd64.deb"
    expect_refusal 'canary holds quorvellaagent 1.1 for amd64, newer than 1.0' publish "$WORK/debs-1.0/quorvellaagent_1.0_amd64.deb"
    # An agent for every architecture would stand in for each, and leave a
    # rollback no package of the architecture it replaces.
    expect_refusal 'architecture all is not one of amd64 arm64 armhf' publish "$WORK/debs-all/quorvellaagent_1.3_all.deb"
    expect_refusal 'no such ring: testing (the rings are canary stable)' publish --ring testing "$WORK"/debs-1.2/*.deb
    expect_refusal 'no such ring: testing' promote 1.1 testing
    expect_refusal 'no such ring: testing' rollback testing
    expect_refusal 'canary holds quorvellaagent 1.1 for amd64 arm64 armhf, not 1.2' promote 1.2 --override 'not held'
    expect_refusal 'canary is the first ring' promote 1.1 canary
    expect_refusal 'only the first ring, canary, takes a publish' publish --ring stable "$WORK"/debs-1.2/*.deb
    expect_refusal 'stable never held 0.9' rollback stable 0.9
    expect_refusal '--override needs a reason' promote 1.1 --override ' '
    expect_refusal "'1h30m' is not a duration" promote 1.1 --soak 1h30m
    QUORVELLA_RINGS='canary early stable' expect_refusal 'has the rings canary stable, not canary early stable' sign
    expect_refusal 'stable holds packages: it cannot be dropped' rings canary
    expect_eq "the repository after the refusals" "$before" "$(tree_sum)"
    # Usage errors: exit 2, the repository untouched.
    local args
    for args in "promot 1.1" "promote 1.1 --override --soak 1h" "sign --soak 1h" "rollback" "" "list a b"; do
        # shellcheck disable=SC2086
        run_publish $args
        [ $? = 2 ] || fail "'$args' is no usage error (exit 2): $(cat "$WORK/publish.log")"
    done
    expect_eq "the repository after the usage errors" "$before" "$(tree_sum)"
    local verb
    for verb in init publish promote rollback rings keyring sign list status "screens add" "screens revoke" \
        "screens list" inventory; do
        # shellcheck disable=SC2086
        "$fleet" $verb --help >"$WORK/help" 2>&1 && grep -q "^usage: quorvella-fleet $verb" "$WORK/help" ||
            fail "$verb --help: $(head -n 3 "$WORK/help")"
    done
}

# Only init makes a repository: every other verb refuses a path that is a
# file, missing, or a directory without one, and leaves it as it was.
the_repository_directory_is_checked() {
    local path verb sum
    printf 'not a repository\n' >"$WORK/a-file"
    mkdir -p "$WORK/empty-dir"
    for path in "$WORK/a-file" "$WORK/missing" "$WORK/empty-dir"; do
        sum=$(cat "$path" 2>/dev/null | sha256sum)
        for verb in "publish $WORK/debs-1.2/quorvellaagent_1.2_amd64.deb" sign keyring "rollback canary" \
            "promote 1.1 --override x" "rings canary early stable" list status; do
            # shellcheck disable=SC2086
            REPO=$path expect_refusal 'repository' $verb
        done
        expect_eq "$path after the refusals" "$sum" "$(cat "$path" 2>/dev/null | sha256sum)"
    done
    [ -f "$WORK/a-file" ] && [ ! -e "$WORK/missing" ] && [ -z "$(ls -A "$WORK/empty-dir")" ] ||
        fail "a refused path was changed: $(ls -la "$WORK/a-file" "$WORK/missing" "$WORK/empty-dir" 2>&1)"
    REPO=$WORK/a-file expect_refusal 'is a file: init makes a repository in a new or an empty directory' init
    expect_refusal 'holds a repository already' init
    REPO=$WORK/empty-dir run_publish init canary stable || fail "init into an empty directory: $(cat "$WORK/publish.log")"
    [ -d "$WORK/empty-dir/db" ] && verify canary "$WORK/empty-dir/quorvella-archive-keyring.gpg" ||
        fail "init made no signed repository in an empty directory"
    rm -rf "$WORK/empty-dir" "$WORK/a-file"
}

# Rollback walks back through the ring's history: a second one goes to the
# version before, a third, with none before, is refused and changes nothing.
a_second_rollback_never_redeploys_what_it_left() {
    local REPO=$WORK/repo-twice v before
    remove_repo "$REPO"
    run_publish init || { fail "init: $(cat "$WORK/publish.log")"; return; }
    for v in 1.0 1.1 1.2; do
        run_publish publish "$WORK"/debs-$v/*.deb || { fail "publish $v: $(cat "$WORK/publish.log")"; return; }
    done
    run_publish rollback canary && grep -q '^quorvella-fleet: canary is back on 1.1 (from 1.2)$' "$WORK/publish.log" ||
        fail "the first rollback: $(cat "$WORK/publish.log")"
    run_publish rollback canary && grep -q '^quorvella-fleet: canary is back on 1.0 (from 1.1)$' "$WORK/publish.log" ||
        fail "the second rollback did not go further back: $(cat "$WORK/publish.log")"
    expect_eq "canary after two rollbacks" "$(all_at 1.0)" "$(held canary)"
    before=$(tree_sum)
    expect_refusal 'canary has no version before 1.0' rollback canary
    expect_eq "the repository after the third rollback" "$before" "$(tree_sum)"
}

# A ring added later carries the keyring package, and follows a change of
# key; an empty ring drops cleanly; promote --override goes through while
# Prometheus is down, saying what it could not check, and promote without
# it is refused.
rings_added_and_dropped_and_the_override() {
    local REPO=$WORK/repo-rings suite
    remove_repo "$REPO"
    { run_publish init && run_publish publish "$WORK"/debs-1.2/*.deb &&
        run_publish promote 1.2 --override first && run_publish rings canary early stable; } ||
        { fail "a repository given a third ring: $(cat "$WORK/publish.log")"; return; }
    grep -q '^Package: quorvella-archive-keyring$' "$REPO/dists/early/main/binary-arm64/Packages" ||
        fail "the ring added later has no keyring package"
    verify early "$REPO/quorvella-archive-keyring.gpg" || fail "early does not verify"
    QUORVELLA_PROMETHEUS=http://127.0.0.1:1 expect_refusal 'Prometheus at http://127.0.0.1:1 did not answer' promote 1.2 early
    QUORVELLA_PROMETHEUS=http://127.0.0.1:1 run_publish promote 1.2 early --override 'canary watched by hand' ||
        fail "--override did not pass a Prometheus that is down: $(cat "$WORK/publish.log")"
    grep -q '^quorvella-fleet: gate overridden (canary watched by hand): Prometheus at http://127.0.0.1:1 did not answer .*nothing about canary was checked$' \
        "$WORK/publish.log" || fail "the override does not say what it could not check: $(cat "$WORK/publish.log")"
    expect_eq "early after the override" 1.2 "$(target_version early)"
    # A change of key reaches the ring added later too.
    SIGNING=$NEW_KEY run_publish sign || fail "sign with the new key: $(cat "$WORK/publish.log")"
    for suite in canary early stable; do
        verify "$suite" "$WORK/new-only.gpg" || fail "$suite is not signed by the new key"
        expect_eq "$suite's keyring package" "$(newest_keyring_package | sed 's/.*_\(.*\)_all.deb/\1/')" \
            "$(awk '/^Package: quorvella-archive-keyring$/ { p = 1 } p && /^Version:/ { print $2; exit }' \
                "$REPO/dists/$suite/main/binary-armhf/Packages")"
    done
    # A ring that holds the keyring package alone drops in one step.
    SIGNING=$NEW_KEY run_publish rings canary early late stable && SIGNING=$NEW_KEY run_publish rings canary early stable ||
        fail "adding and dropping an empty ring: $(cat "$WORK/publish.log")"
    [ ! -e "$REPO/dists/late" ] || fail "the dropped ring's suite is still served"
    expect_eq "rings" "canary early stable" "$("$fleet" --dir "$REPO" rings 2>&1)"
    # Per ring: the agent, the keyring package, the keys that sign it.
    local keyring_version
    keyring_version=$(newest_keyring_package | sed 's/.*_\(.*\)_all.deb/\1/')
    expect_eq "status" "canary: agent 1.2, keyring package $keyring_version, signed by $NEW_KEY (never expires)
early: agent 1.2, keyring package $keyring_version, signed by $NEW_KEY (never expires)
stable: agent 1.2, keyring package $keyring_version, signed by $NEW_KEY (never expires)
screens: no Prometheus to ask (--prometheus URL or QUORVELLA_PROMETHEUS)" "$("$fleet" --dir "$REPO" status 2>&1)"
    SIGNING=$NEW_KEY expect_refusal 'early holds packages: it cannot be dropped' rings canary stable
}

# A key that wants a passphrase, and Prometheus answering garbage or half
# an answer: refused in one line, not with gpgme's or jq's words.
refusals_of_what_others_say() {
    local REPO=$WORK/repo-garbled locked_home=$WORK/gnupg-locked locked
    remove_repo "$REPO"
    run_publish init && run_publish publish "$WORK"/debs-1.1/*.deb || { fail "a repository: $(cat "$WORK/publish.log")"; return; }
    mkdir -p "$locked_home" && chmod 700 "$locked_home"
    GNUPGHOME=$locked_home gpg --batch --quiet --pinentry-mode loopback --passphrase secret \
        --quick-gen-key "locked <locked@quorvella.invalid>" ed25519 sign never 2>/dev/null
    locked=$(GNUPGHOME=$locked_home gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    # The passphrase given while making the key is not kept for signing.
    GNUPGHOME=$locked_home gpgconf --reload gpg-agent 2>/dev/null
    GNUPGHOME=$locked_home QUORVELLA_SIGNING_KEY=$locked "$fleet" --dir "$REPO" sign >"$WORK/publish.log" 2>&1
    [ $? = 1 ] && grep -q "^quorvella-fleet: the key $locked cannot sign unattended" "$WORK/publish.log" &&
        [ "$(wc -l <"$WORK/publish.log")" = 1 ] || fail "a key with a passphrase: $(cat "$WORK/publish.log")"
    GNUPGHOME=$locked_home gpgconf --kill gpg-agent 2>/dev/null

    local served=$WORK/garbled port pid answer
    for answer in "" '{"status":"success","data":{' '{"status":"success","data":{"result":null}}' '<html>502</html>'; do
        rm -rf "$served" && mkdir -p "$served/api/v1"
        printf '%s' "$answer" >"$served/api/v1/query"
        port=$((25000 + RANDOM % 2000))
        /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$served" "$port" >/dev/null 2>&1 &
        pid=$!
        for _ in $(seq 1 50); do curl -fsS "http://127.0.0.1:$port/api/v1/query" >/dev/null 2>&1 && break; sleep 0.1; done
        expect_refusal "Prometheus at http://127.0.0.1:$port" promote 1.1 --prometheus "http://127.0.0.1:$port" --soak 1h
        kill "$pid" && wait "$pid" 2>/dev/null
    done
}

# A stand-in reprepro and gpg before the real ones on PATH, counting their
# calls together and failing the Nth, or killing the tool's whole session
# at the Nth: whichever call fails, the repository is as it was and no copy
# is left beside it.
make_stand_ins() {
    local tool
    mkdir -p "$WORK/stand-ins"
    for tool in reprepro gpg; do
        cat >"$WORK/stand-ins/$tool" <<EOF
#!/bin/sh
n=\$((\$(cat "\$CALLS") + 1))
echo \$n >"\$CALLS"
[ "\$n" != "\${FAIL_AT:-}" ] || { echo "stand-in $tool fails at call \$n" >&2; exit 2; }
# As a power cut or kill -9 of the tool: its whole session, at once.
[ "\$n" != "\${KILL_AT:-}" ] || kill -KILL -\$(ps -o sid= \$\$ | tr -d ' ')
exec $(command -v "$tool") "\$@"
EOF
        chmod 755 "$WORK/stand-ins/$tool"
    done
}

a_failure_midway_leaves_the_repository_as_it_was() {
    local stand_ins=$WORK/stand-ins n calls before command
    make_stand_ins
    local saved=$REPO REPO=$WORK/repo-midway
    # Two keys as well: the keyring package is made in the same run.
    for command in "publish $WORK/debs-1.2/*.deb" "rollback canary 1.0"; do
        copy_repo "$saved" "$REPO"
        before=$(tree_sum)
        echo 0 >"$WORK/calls"
        # shellcheck disable=SC2086
        PATH=$stand_ins:$PATH CALLS=$WORK/calls FAIL_AT=0 SIGNING="$OLD_KEY $NEW_KEY" run_publish $command ||
            { fail "$command with the stand-ins failing nowhere: $(cat "$WORK/publish.log")"; continue; }
        calls=$(cat "$WORK/calls")
        [ "$calls" -gt 3 ] || fail "$command: only $calls calls of reprepro and gpg counted"
        [ "$(tree_sum)" != "$before" ] || fail "$command changed nothing"
        copy_repo "$saved" "$REPO"
        for n in $(seq 1 "$calls"); do
            echo 0 >"$WORK/calls"
            # shellcheck disable=SC2086
            PATH=$stand_ins:$PATH CALLS=$WORK/calls FAIL_AT=$n SIGNING="$OLD_KEY $NEW_KEY" run_publish $command &&
                fail "$command succeeded with call $n failing"
            expect_eq "the repository after $command failed at call $n" "$before" "$(tree_sum)"
        done
        expect_eq "copies left beside the repository" "" "$(beside_repo "$REPO")"
    done
}

# What the screens see of a repository: every ring's agent, as the signed
# indexes give it (the signature checked), and what ring-versions.prom says.
screens_view() {
    local suite
    for suite in canary stable; do
        verify "$suite" "$REPO/quorvella-archive-keyring.gpg" || echo "$suite does not verify"
        echo "$suite: $(held "$suite" | paste -sd' ') $(target_version "$suite")"
    done
}

# A screen's apt reduced to what judges a repository: a scratch root whose
# sources name URI's suites (canary and stable unless named), apt's keyring
# the one given; nothing installed.
bare_screen() {  # root uri keyring [suites]
    rm -rf "$1"
    mkdir -p "$1/etc/apt/sources.list.d" "$1/etc/apt/apt.conf.d" "$1/etc/apt/preferences.d" "$1/var/lib/dpkg" \
        "$1/var/lib/apt/lists/partial" "$1/var/cache/apt/archives/partial"
    : >"$1/var/lib/dpkg/status"
    cp "$3" "$1/keyring.gpg"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "$2" "${4:-canary stable}" "$1/keyring.gpg" \
        >"$1/etc/apt/sources.list.d/quorvella.sources"
    printf '%s\n' "Dir \"$1/\";" "Dir::State::status \"$1/var/lib/dpkg/status\";" 'APT::Sandbox::User "root";' \
        'APT::Architecture "amd64";' 'APT::Architectures { "amd64"; };' >"$1/apt.conf"
}
# apt-get update on that screen from nothing: every signature and every
# index file's hash checked as apt checks them.
bare_update() {  # root
    rm -rf "$1/var/lib/apt/lists" && mkdir -p "$1/var/lib/apt/lists/partial"
    APT_CONFIG=$1/apt.conf apt-get -q update
}
# What that screen would take from the repository now: each ring's agent
# as apt has it, or apt's complaint; and ring-versions.prom as served.
apt_view() {  # root
    local log=$1/update.log suite
    if bare_update "$1" >"$log" 2>&1 && ! grep -q '^[WE]:' "$log"; then
        APT_CONFIG=$1/apt.conf apt-cache madison quorvellaagent |
            awk -F' *[|] *' '{ split($3, where, " "); print where[2], $2 }' | sort | paste -sd' '
    else
        echo "apt-get update: $(grep -E '^(W|E|Err):' "$log" | head -n 3)"
    fi
    for suite in canary stable; do echo "$suite targets $(target_version "$suite")"; done
}

# kill -9 of the tool at every step: at each call of reprepro or gpg, and
# at each of its own steps between them (locked, the copy made, the copy
# finished, the next generation beside the repository, the link switched).
# At the moment of the kill, before anything runs again, a screen's apt
# takes the repository whole, as before or as after; the next command says
# what it found and removes it, and the repository is still before or
# after; a publish then goes through.
a_kill_at_any_step_leaves_before_or_after() {
    local stand_ins=$WORK/stand-ins saved=$REPO REPO=$WORK/repo-killed before_view after_view view calls point status left
    local before_apt after_apt screen=$WORK/screen-killed
    local command="publish $WORK/debs-1.2/*.deb"
    make_stand_ins
    copy_repo "$saved" "$REPO"
    bare_screen "$screen" "file://$REPO" "$saved/quorvella-archive-keyring.gpg"
    before_view=$(screens_view)
    before_apt=$(apt_view "$screen")
    echo 0 >"$WORK/calls"
    # shellcheck disable=SC2086
    PATH=$stand_ins:$PATH CALLS=$WORK/calls run_publish $command || { fail "$command: $(cat "$WORK/publish.log")"; return; }
    calls=$(cat "$WORK/calls")
    after_view=$(screens_view)
    after_apt=$(apt_view "$screen")
    [ "$before_view" != "$after_view" ] && [ "$before_apt" != "$after_apt" ] ||
        { fail "$command changed nothing the screens see"; return; }
    case $before_apt$after_apt in *apt-get\ update:*) fail "apt refused the repository: $before_apt $after_apt"; return ;; esac
    for point in $(seq 1 "$calls") locked copied built aside swapped; do
        copy_repo "$saved" "$REPO"
        echo 0 >"$WORK/calls"
        # A session of its own: the stand-in kills the tool and itself.
        # (bash's word of the kill goes to the group's stderr, not the case's)
        # shellcheck disable=SC2086
        status=$( { PATH=$stand_ins:$PATH CALLS=$WORK/calls KILL_AT=$point QUORVELLA_FLEET_KILL_AT=$point \
            GNUPGHOME=$OPERATOR_HOME QUORVELLA_SIGNING_KEY=$OLD_KEY \
            setsid -w "$fleet" --dir "$REPO" $command >"$WORK/publish.log" 2>&1; echo $?; } 2>/dev/null)
        [ "$status" = 137 ] || { fail "the kill at $point did not happen (exit $status): $(cat "$WORK/publish.log")"; continue; }
        view=$(apt_view "$screen")
        [ "$view" = "$before_apt" ] || [ "$view" = "$after_apt" ] ||
            fail "at the kill at $point a screen gets neither before nor after: $view"
        left=$(beside_repo "$REPO")
        [ -n "$left" ] || [ "$point" -le 2 ] 2>/dev/null || [ "$point" = locked ] ||
            fail "the kill at $point, after the copy was begun, left nothing beside the repository"
        "$fleet" --dir "$REPO" list >"$WORK/list.log" 2>&1 || fail "list after the kill at $point: $(cat "$WORK/list.log")"
        [ -z "$left" ] || grep -q '^quorvella-fleet: a run .*killed' "$WORK/list.log" ||
            fail "list after the kill at $point said nothing of what it found: $(head -n 3 "$WORK/list.log")"
        expect_eq "copies left after the kill at $point and a list" "" "$(beside_repo "$REPO")"
        view=$(screens_view)
        [ "$view" = "$before_view" ] || [ "$view" = "$after_view" ] ||
            fail "after the kill at $point and a list the screens see neither before nor after: $view"
        run_publish publish "$WORK"/debs-1.2/*.deb || fail "publish after the kill at $point: $(cat "$WORK/publish.log")"
    done
}

# Serves DIRECTORY over HTTP on ADDRESS:PORT as a screen's slow link would:
# every file but InRelease only after PAUSE seconds, so that apt reads an
# InRelease, and asks for the index files it names a while later.
slow_http_server() {  # directory address port pause
    exec /usr/bin/python3 - "$@" <<'EOF'
import functools, http.server, sys, time
root, address, port, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
class Slow(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        if not self.path.endswith("/InRelease"):
            time.sleep(pause)
        return super().send_head()
    def log_message(self, form, *args):
        sys.stderr.write(form % args + "\n")
http.server.ThreadingHTTPServer((address, port), functools.partial(Slow, directory=root)).serve_forever()
EOF
}

# A screen updating over and over while a dozen publishes land: every
# apt-get update takes the repository whole, never a 404 (the path gone
# for a moment) nor a hash sum mismatch (index files of another publish
# than the InRelease read).
a_screen_updating_while_publishes_land_takes_each_whole() {
    local REPO=$WORK/repo-busy screen=$WORK/screen-busy address port pid="" looper n bad seen
    local apt_failed='^(Err|E|W):|^ +404 |Hash Sum mismatch|File has unexpected size|exited'
    remove_repo "$REPO"
    rm -rf "$WORK/busy" && mkdir -p "$WORK/busy"
    make_deb 1.2.0 amd64 "$WORK/debs-busy"
    # One ring: what a screen reads, and half the tool's work.
    run_publish init canary && run_publish publish "$WORK/debs-busy/quorvellaagent_1.2.0_amd64.deb" ||
        { fail "a repository to publish into: $(cat "$WORK/publish.log")"; return; }
    for _ in 1 2 3 4 5; do
        address=127.0.0.$((2 + RANDOM % 250)) port=$((27000 + RANDOM % 2000))
        slow_http_server "$WORK" "$address" "$port" 0.3 2>"$WORK/busy/server.log" &
        pid=$!
        for _ in $(seq 1 50); do
            curl -fsS -o /dev/null "http://$address:$port/repo-busy/dists/canary/InRelease" 2>/dev/null && break 2
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
        pid=""
    done
    [ -n "$pid" ] || { fail "no HTTP server for the repository: $(tail -n 3 "$WORK/busy/server.log")"; return; }
    bare_screen "$screen" "http://$address:$port/repo-busy/" "$REPO/quorvella-archive-keyring.gpg" canary
    (
        n=0
        while [ ! -e "$WORK/busy/stop" ]; do
            n=$((n + 1))
            bare_update "$screen" >"$WORK/busy/update-$n.log" 2>&1 || echo "apt-get update exited $?" >>"$WORK/busy/update-$n.log"
            APT_CONFIG=$screen/apt.conf apt-cache madison quorvellaagent | awk -F' *[|] *' '/ canary\// { print $2 }' \
                >>"$WORK/busy/seen"
        done
        echo "$n" >"$WORK/busy/updates"
    ) &
    looper=$!
    for n in $(seq 1 12); do
        make_deb "1.2.$n" amd64 "$WORK/debs-busy"
        run_publish publish "$WORK/debs-busy/quorvellaagent_1.2.${n}_amd64.deb" ||
            fail "publish 1.2.$n: $(cat "$WORK/publish.log")"
    done
    touch "$WORK/busy/stop"
    wait "$looper"
    kill "$pid" && wait "$pid" 2>/dev/null
    # apt's words for a file gone (404), for a file of another publish,
    # and for any other failure.
    bad=$(grep -lE "$apt_failed" "$WORK"/busy/update-*.log)
    [ -z "$bad" ] || fail "$(wc -l <<<"$bad") of $(cat "$WORK/busy/updates") updates failed while publishes landed;" \
        "the first: $(grep -hE "$apt_failed" "$(head -n 1 <<<"$bad")" | head -n 4)"
    # The updates spanned the publishes: they saw many of the versions.
    seen=$(sort -u "$WORK/busy/seen" | wc -l)
    [ "$seen" -ge 4 ] || fail "the updates saw $seen versions of canary in $(cat "$WORK/busy/updates") runs: they did not span the publishes"
}

# An operator's repository behind a link (the web server's root): the run
# changes what the link points to and leaves the link.
a_repository_behind_a_link_stays_behind_it() {
    remove_repo "$WORK/served"
    rm -f "$WORK/link"
    copy_repo "$REPO" "$WORK/served"
    ln -s served "$WORK/link"
    local REPO=$WORK/link
    run_publish publish "$WORK"/debs-1.2/*.deb || fail "publish through a link: $(cat "$WORK/publish.log")"
    expect_eq "the operator's link" served "$(readlink "$WORK/link")"
    expect_eq "canary, read through the link" "$(all_at 1.2)" "$(held canary)"
}

# The file Prometheus scrapes for the versions the rings should run:
# exactly one line per ring that holds the agent, and metrics promtool takes.
ring_versions_are_metrics_prometheus_takes() {
    printf '%s\n' "# HELP quorvella_ring_version_info The agent version each ring's suite holds: the version its screens should run." \
        '# TYPE quorvella_ring_version_info gauge' \
        'quorvella_ring_version_info{ring="canary",version="1.1"} 1' \
        'quorvella_ring_version_info{ring="stable",version="1.1"} 1' \
        '# HELP quorvella_version_rank The order of every agent version the repository has published, 1 for the oldest (dpkg --compare-versions).' \
        '# TYPE quorvella_version_rank gauge' \
        'quorvella_version_rank{version="1.0"} 1' \
        'quorvella_version_rank{version="1.1"} 2' >"$WORK/expected.prom"
    cmp -s "$WORK/expected.prom" "$REPO/ring-versions.prom" ||
        fail "ring-versions.prom: $(diff "$WORK/expected.prom" "$REPO/ring-versions.prom")"
    [ ! -e "$REPO/quorvella-target-versions.yml" ] || fail "the hand-copied target versions are still written"
    # Ranks in Debian's order, which is neither the order of the strings nor
    # the order of publishing.
    local REPO=$WORK/repo-ranks version
    run_publish init || fail "init: $(cat "$WORK/publish.log")"
    for version in 1.9 1.10~rc1 1.10+qa1; do
        make_deb "$version" amd64 "$WORK/debs-ranks"
        run_publish publish "$WORK/debs-ranks/quorvellaagent_${version}_amd64.deb" || fail "publish $version: $(cat "$WORK/publish.log")"
    done
    run_publish rollback canary 1.9 || fail "rollback to 1.9: $(cat "$WORK/publish.log")"
    expect_eq "ranks" '1.9 1
1.10~rc1 2
1.10+qa1 3' "$(sed -n 's/^quorvella_version_rank{version="\(.*\)"} \([0-9]*\)$/\1 \2/p' "$REPO/ring-versions.prom")"
    expect_eq "canary's version after going back" 1.9 "$(target_version canary)"
    command -v promtool >/dev/null || skip_case "promtool is missing (scripts/install-deps fleet)" || return 0
    promtool check metrics <"$REPO/ring-versions.prom" >"$WORK/promtool.log" 2>&1 ||
        fail "promtool refuses ring-versions.prom: $(cat "$WORK/promtool.log")"
}

# --- the gate, against a real Prometheus -------------------------------------

# Three hours of the series the gate reads, ending now, one sample a minute,
# as OpenMetrics for promtool to make blocks of. Canary: s1 healthy on 1.1
# for two hours, s2 dark for ten minutes an hour ago, s3 still on 1.0, s4
# crash-looping half an hour ago, and x9 dark throughout but in no
# inventory. Early: e1 and e2 healthy on 1.1 for two hours.
fleet_history() {  # now
    /usr/bin/python3 - "$1" <<'EOF'
import sys
now = int(sys.argv[1]) - 30
times = range(now - 3 * 3600, now + 1, 60)
inventory = {"s1": "canary", "s2": "canary", "s3": "canary", "s4": "canary", "e1": "early", "e2": "early"}
def series(name, labels, when):
    text = ",".join('%s="%s"' % kv for kv in sorted(labels.items()))
    return ["%s{%s} 1 %d" % (name, text, t) for t in times if when(t)]
families = {"quorvella:inventory_screen:info": [], "quorvella:screen_agent_version": [],
            "quorvella:screen_dark": [], "ALERTS": []}
for screen, ring in inventory.items():
    base = {"instance": screen + ":9256", "ring": ring}
    families["quorvella:inventory_screen:info"] += series(
        "quorvella:inventory_screen:info", dict(base, release="12", site="test"), lambda t: True)
    upgraded = now - 2 * 3600 if screen != "s3" else now + 1
    families["quorvella:screen_agent_version"] += series(
        "quorvella:screen_agent_version", dict(base, version="1.0"), lambda t: t < upgraded)
    families["quorvella:screen_agent_version"] += series(
        "quorvella:screen_agent_version", dict(base, version="1.1"), lambda t: t >= upgraded)
families["quorvella:screen_dark"] += series(
    "quorvella:screen_dark", {"instance": "s2:9256", "ring": "canary"}, lambda t: now - 3600 <= t < now - 3000)
families["quorvella:screen_dark"] += series(
    "quorvella:screen_dark", {"instance": "x9:9256", "ring": "canary"}, lambda t: True)
families["ALERTS"] += series(
    "ALERTS", {"alertname": "QuorvellaPlayerCrashLoop", "alertstate": "firing", "instance": "s4:9256",
               "ring": "canary", "severity": "page"}, lambda t: now - 1800 <= t < now - 1500)
for name, lines in families.items():
    print("# TYPE %s gauge" % name)
    print("\n".join(lines))
print("# EOF")
EOF
}

# Starts Prometheus on a loopback port over blocks made from the history;
# prints its URL.
start_prometheus() {  # directory
    fleet_history "$(date +%s)" >"$1/history.om" || return 1
    promtool tsdb create-blocks-from openmetrics "$1/history.om" "$1/data" >"$1/promtool.log" 2>&1 || {
        echo "promtool could not make blocks: $(cat "$1/promtool.log")" >&2
        return 1
    }
    printf 'global:\n  scrape_interval: 1m\n' >"$1/prometheus.yml"
    local port
    for _ in 1 2 3 4 5; do
        port=$((23000 + RANDOM % 2000))
        prometheus --config.file="$1/prometheus.yml" --storage.tsdb.path="$1/data" \
            --web.listen-address="127.0.0.1:$port" >"$1/prometheus.log" 2>&1 &
        echo $! >"$1/pid"
        for _ in $(seq 1 60); do
            curl -fsS "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && { echo "http://127.0.0.1:$port"; return 0; }
            kill -0 "$(cat "$1/pid")" 2>/dev/null || break
            sleep 0.5
        done
        kill "$(cat "$1/pid")" 2>/dev/null
        wait "$(cat "$1/pid")" 2>/dev/null
    done
    echo "Prometheus did not start: $(tail -n 5 "$1/prometheus.log")" >&2
    return 1
}

# The gate refuses while the ring before has a screen that is not ready,
# naming it and why, and passes on healthy screens; the soak and the share
# are the operator's; the override promotes and says what it overrode.
promotion_gate_asks_prometheus() {
    for tool in prometheus promtool curl jq; do
        command -v "$tool" >/dev/null || skip_case "$tool is missing (scripts/install-deps fleet)" || return 0
    done
    local REPO=$WORK/repo-gate prom=$WORK/prometheus url
    remove_repo "$REPO" && rm -rf "$prom" && mkdir -p "$prom"
    url=$(start_prometheus "$prom") || { fail "$url"; return; }
    # shellcheck disable=SC2064
    trap "kill $(cat "$prom/pid") 2>/dev/null" EXIT
    { run_publish init canary early stable && run_publish publish "$WORK"/debs-1.0/*.deb && run_publish promote 1.0 --override first &&
        run_publish promote 1.0 --override first && run_publish publish "$WORK"/debs-1.1/*.deb; } ||
        { fail "a repository of three rings: $(cat "$WORK/publish.log")"; return; }
    local before
    before=$(tree_sum)
    run_publish promote 1.1 --prometheus "$url" --soak 1h &&
        fail "promoted into early with canary not ready: $(cat "$WORK/publish.log")"
    expect_eq "screens holding early back, and why" \
        "s2:9256 dark in the soak
s3:9256 not running 1.1 now, ran another version in the soak
s4:9256 crash-looping in the soak" "$(sed -n 's/^  //p' "$WORK/publish.log")"
    grep -q '^quorvella-fleet: the gate refuses: 3 of 4 canary screens are not ready' "$WORK/publish.log" ||
        fail "the refusal does not say how many: $(cat "$WORK/publish.log")"
    expect_eq "the repository after the gate refused" "$before" "$(tree_sum)"
    # No Prometheus, or one that does not answer: refused, not passed.
    expect_refusal 'no Prometheus to ask whether canary is healthy' promote 1.1
    expect_refusal 'Prometheus at http://127.0.0.1:1 did not answer' promote 1.1 --prometheus http://127.0.0.1:1
    expect_eq "the repository after Prometheus was not asked" "$before" "$(tree_sum)"

    # A share of a quarter: s1 alone is enough, the others are listed.
    run_publish promote 1.1 --prometheus "$url" --soak 1h --share 25 ||
        fail "a quarter of canary ready was not enough for --share 25: $(cat "$WORK/publish.log")"
    grep -q '^quorvella-fleet: gate passed: 1 of 4 canary screens ran 1.1 for 1h' "$WORK/publish.log" &&
        grep -q '^  tolerated: s2:9256 dark in the soak$' "$WORK/publish.log" ||
        fail "the pass does not say what it tolerated: $(cat "$WORK/publish.log")"
    expect_eq "early after the gate passed" 1.1 "$(target_version early)"

    # Early ran 1.1 for two hours: a soak of three is not met, one is.
    before=$(tree_sum)
    run_publish promote 1.1 --prometheus "$url" --soak 3h && fail "promoted after 2 hours of a 3-hour soak"
    grep -q '^  e1:9256 not on 1.1 since 3h ago, ran another version in the soak$' "$WORK/publish.log" ||
        fail "the soak's refusal does not name e1: $(cat "$WORK/publish.log")"
    expect_eq "the repository after the soak refused" "$before" "$(tree_sum)"
    run_publish promote 1.1 --prometheus "$url" --soak 1h || fail "early healthy for the soak was refused: $(cat "$WORK/publish.log")"
    grep -q '^quorvella-fleet: gate passed: 2 of 2 early screens ran 1.1 for 1h' "$WORK/publish.log" ||
        fail "the pass is not printed: $(cat "$WORK/publish.log")"
    expect_eq "stable after the gate passed" 1.1 "$(target_version stable)"

    # The override: it promotes, says why and what the gate held back.
    run_publish publish "$WORK"/debs-1.2/*.deb || fail "publish 1.2: $(cat "$WORK/publish.log")"
    run_publish promote 1.2 --prometheus "$url" --soak 1h --override 'fixes the outage' ||
        fail "the override did not promote: $(cat "$WORK/publish.log")"
    grep -q '^quorvella-fleet: gate overridden (fixes the outage): 4 of 4 canary screens are not ready' "$WORK/publish.log" &&
        grep -q '^  overridden: s1:9256 not running 1.2 now' "$WORK/publish.log" ||
        fail "the override does not say what it overrode: $(cat "$WORK/publish.log")"
    # The screens each ring has, as Prometheus counts them (this history
    # records no reached or silent screens; x9 is dark, in no inventory).
    "$fleet" --dir "$REPO" status --prometheus "$url" >"$WORK/status.log" 2>&1 || fail "status: $(cat "$WORK/status.log")"
    expect_eq "screens in status" "canary screens: 4 in the inventory, 0 reached, 1 dark, 0 silent
early screens: 2 in the inventory, 0 reached, 0 dark, 0 silent
stable screens: 0 in the inventory, 0 reached, 0 dark, 0 silent" "$(grep ' screens: ' "$WORK/status.log")"
    "$fleet" --dir "$REPO" list early | grep -q ' early 1.2 promote (overridden: fixes the outage)$' ||
        fail "the history does not keep the override: $("$fleet" --dir "$REPO" list early)"
}

# --- rollback, through a real unattended-upgrades run -------------------------

# unattended-upgrades itself, on a scratch root: it reads that root's apt
# configuration and dpkg installs into it. Its lock lives in /run, which a
# mount namespace of its own keeps apart from this machine's.
unattended_upgrade_in() {  # root
    mkdir -p "$1/usr/bin" "$1/var/run" "$1/var/log/apt" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/info"
    touch "$1/var/lib/dpkg/available"
    ln -sf "$(command -v dpkg)" "$1/usr/bin/dpkg"
    cat >"$1/etc/apt/apt.conf.d/00scratch-root" <<EOF
APT::Sandbox::User "root";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
DPkg::Options { "--root=$1"; "--force-script-chrootless"; };
EOF
    : >"$WORK/empty-apt.conf"
    APT_CONFIG=$WORK/empty-apt.conf unshare --mount /bin/sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh \
        /usr/bin/python3 - "$1" <<'EOF'
import sys, types
uu = types.ModuleType("unattended_upgrade")
exec(compile(open("/usr/bin/unattended-upgrade").read(), "unattended-upgrade", "exec"), uu.__dict__)
options = uu.Options()
options.verbose = True
sys.exit(uu.main(options, sys.argv[1]))
EOF
}
installed_agent() {  # root
    dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Version}' quorvellaagent 2>/dev/null
}

# A ring rolled back: the repository keeps the version it left, the ring's
# suite holds the old one again, and a joined screen on the new one returns
# to it at its next unattended run; a screen without the pin stays.
rollback_brings_the_ring_back() {
    [ "$(id -u)" = 0 ] || skip_case "unattended-upgrades installs only as root" || return 0
    [ -x /usr/bin/unattended-upgrade ] && /usr/bin/python3 -c 'import apt_pkg' 2>/dev/null ||
        skip_case "unattended-upgrades and python3-apt are not installed" || return 0
    local REPO=$WORK/repo-rollback variant root
    remove_repo "$REPO"
    run_publish init && run_publish publish "$WORK"/debs-1.0/*.deb && run_publish publish "$WORK"/debs-1.1/*.deb ||
        { fail "a repository with 1.0 then 1.1: $(cat "$WORK/publish.log")"; return; }
    for variant in pinned unpinned; do
        join_scratch_screen canary "$REPO/quorvella-archive-keyring.gpg"
        root=$WORK/screen-$variant
        rm -rf "$root" && mv "$SCREEN_ROOT" "$root"
        sed -i "s|$SCREEN_ROOT/|$root/|" "$root/etc/apt/sources.list.d/quorvella.sources"
        [ "$variant" = pinned ] || rm "$root/etc/apt/preferences.d/quorvella-rollback"
        mkdir -p "$root/var/log/apt"
        # The stand-in status of the join holds no files: start from none,
        # and install 1.1 from the repository as join-screen would.
        : >"$root/var/lib/dpkg/status"
        cat >"$WORK/apt-$variant.conf" <<EOF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
APT::Sandbox::User "root";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
DPkg::Options { "--root=$root"; "--force-script-chrootless"; };
EOF
        { APT_CONFIG=$WORK/apt-$variant.conf apt-get -q update &&
            APT_CONFIG=$WORK/apt-$variant.conf apt-get -y -q install quorvellaagent; } >"$WORK/install.log" 2>&1 ||
            fail "installing 1.1 ($variant): $(tail -n 5 "$WORK/install.log")"
        expect_eq "the agent on the $variant screen before the rollback" 1.1 "$(installed_agent "$root")"
    done

    run_publish rollback canary || fail "rollback: $(cat "$WORK/publish.log")"
    grep -q '^quorvella-fleet: canary is back on 1.0 (from 1.1)$' "$WORK/publish.log" ||
        fail "the rollback does not say what it did: $(cat "$WORK/publish.log")"
    expect_eq "canary after the rollback" "$(all_at 1.0)" "$(held canary)"
    expect_eq "canary's target version after the rollback" 1.0 "$(target_version canary)"
    [ -n "$(find "$REPO/pool" -name 'quorvellaagent_1.1_armhf.deb')" ] || fail "the pool dropped 1.1 in the rollback"

    for variant in pinned unpinned; do
        root=$WORK/screen-$variant
        # As apt's daily timers do: the lists, then unattended-upgrades.
        APT_CONFIG=$WORK/apt-$variant.conf apt-get -q update >"$WORK/apt.log" 2>&1 ||
            fail "apt-get update after the rollback ($variant): $(cat "$WORK/apt.log")"
        unattended_upgrade_in "$root" >"$WORK/uu-$variant.log" 2>&1 ||
            fail "unattended-upgrade after the rollback ($variant): $(tail -n 5 "$WORK/uu-$variant.log")"
    done
    expect_eq "the pinned screen's agent after the rollback" 1.0 "$(installed_agent "$WORK/screen-pinned")"
    expect_eq "the pinned screen's agent prints" "1.0" "$("$WORK/screen-pinned/usr/sbin/quorvellaagent")"
    # The control: apt alone never goes down, whatever the suite holds.
    expect_eq "the unpinned screen's agent after the rollback" 1.1 "$(installed_agent "$WORK/screen-unpinned")"

    # Forward again to the version it left: one it held, so allowed.
    run_publish rollback canary 1.1 || fail "back to 1.1: $(cat "$WORK/publish.log")"
    expect_eq "canary back on 1.1" "$(all_at 1.1)" "$(held canary)"
}

# The fleet's server package goes into the ring beside the agent, for every
# architecture, and a lower version of it is refused; the agent stays.
the_servers_package_goes_beside_the_agent() {
    local version arch stage
    for version in 1.0 1.1; do
        stage=$WORK/fleet-$version
        mkdir -p "$stage/DEBIAN" "$stage/usr/share/quorvella-fleet"
        echo "$version" >"$stage/usr/share/quorvella-fleet/version"
        printf 'Package: quorvella-fleet\nVersion: %s\nArchitecture: all\nSection: admin\nPriority: optional\nMaintainer: Fleet test <fleet@quorvella.invalid>\nDescription: stand-in for the server package\n' \
            "$version" >"$stage/DEBIAN/control"
        dpkg-deb --root-owner-group --build "$stage" "$WORK/quorvella-fleet_${version}_all.deb" >/dev/null
    done
    run_publish publish "$WORK/quorvella-fleet_1.1_all.deb" || fail "publish quorvella-fleet: $(cat "$WORK/publish.log")"
    for arch in $ARCHES; do
        grep -A1 -x 'Package: quorvella-fleet' "$REPO/dists/canary/main/binary-$arch/Packages" | grep -qx 'Version: 1.1' ||
            fail "canary's $arch index lacks quorvella-fleet 1.1"
    done
    expect_eq "canary's agent beside the server package" "$(all_at 1.1)" "$(held canary)"
    expect_refusal 'canary holds quorvella-fleet 1.1, newer than 1.0' publish "$WORK/quorvella-fleet_1.0_all.deb"
    verify canary "$REPO/quorvella-archive-keyring.gpg" || fail "canary no longer verifies"
}

run_plain_cases first_publish_and_release_fields signatures_verify_with_the_exported_keyring_only \
    canary_gets_the_new_version_and_stable_keeps_the_old \
    publishing_again_is_idempotent_and_a_changed_build_is_refused \
    nothing_is_published_without_a_usable_key promote_brings_canary_to_stable \
    ring_versions_are_metrics_prometheus_takes refusals_say_what_is_wrong_and_change_nothing \
    the_repository_directory_is_checked a_second_rollback_never_redeploys_what_it_left \
    rings_added_and_dropped_and_the_override refusals_of_what_others_say \
    a_failure_midway_leaves_the_repository_as_it_was a_kill_at_any_step_leaves_before_or_after \
    a_screen_updating_while_publishes_land_takes_each_whole \
    a_repository_behind_a_link_stays_behind_it \
    join_screen_writes_the_screens_files join_screen_pushes_to_both_servers_of_a_pair \
    join_screen_takes_both_repositories_of_a_pair apt_takes_the_rings_versions \
    unattended_upgrades_takes_its_ring_only \
    apt_refuses_a_tampered_an_unsigned_and_a_strangers_repository signing_key_rotation \
    a_stranded_screen_is_mended_by_joining_again promotion_gate_asks_prometheus rollback_brings_the_ring_back \
    the_servers_package_goes_beside_the_agent
