import argparse
import json

import pytest

from quorvella_fleet import cli, credentials, gate, inventory, names, server_files, versions
from quorvella_fleet.errors import Refusal

# One rule for a screen's name, whether it comes through the inventory or
# the credentials: a pushed screen the inventory takes can get credentials.
NAMES = [
    ("screen-0042", True), ("screen.lan", True), ("a", True), ("A9", True), ("x" * 63, True),
    ("x" * 64, False), ("screen_0042", False), ("-screen", False), ("screen-", False), ("screen 1", False),
    ("screen:1", False), ("", False), ("écran", False),
]


@pytest.mark.parametrize("name, ok", NAMES)
def test_the_inventory_and_the_credentials_take_the_same_names(name, ok):
    assert names.is_screen_name(name) == ok
    if ok:
        assert inventory.parse(f"{name} canary 12 - push")[0].instance == name
        assert credentials.names_in(credentials.with_screen("", name, "$6$h")) == [name]
    else:
        with pytest.raises(Refusal):
            inventory.parse(f"{name} canary 12 - push")
        with pytest.raises(Refusal):
            credentials.with_screen("", name, "$6$h")


@pytest.mark.parametrize("line, words", [
    ("screen-1:9256 canary", 'want "INSTANCE RING RELEASE'),
    ("screen-1:9256 canary 12 - pull extra", 'want "INSTANCE'),
    ("screen-1 canary 12", "not host:port"),
    ("screen-1:99999 canary 12", "not host:port"),
    ("screen-1:9256 Canary 12", "ring is a lower-case letter"),
    ("screen-1:9256 canary twelve", "release is a Debian release number"),
    ("screen-1:9256 canary 12 shop/1", "site is letters"),
    ("screen-1:9256 canary 12 - pushed", "mode is pull or push"),
    ("screen-1:9256 testing 12", "no such ring in the repository (the rings are canary stable)"),
])
def test_a_bad_line_refuses_the_inventory(line, words):
    with pytest.raises(Refusal) as refused:
        inventory.parse(f"# the lab\n{line}\n", ["canary", "stable"])
    assert f"inventory line 2: {words}" in str(refused.value)


def test_every_bad_line_is_counted_in_one_line():
    with pytest.raises(Refusal) as refused:
        inventory.parse("a:1 canary 12\na:1 canary 12\nb canary 12\nc:1 x_ 1\n")
    assert str(refused.value) == "inventory line 2: screen listed twice: a:1 canary 12 (and 2 more bad lines)"


def test_rings_are_free_without_a_repository():
    assert inventory.parse("screen-5:9256 lab-2 12")[0].ring == "lab-2"


def test_targets_keep_the_format_prometheus_reads():
    screens = inventory.parse("""# the lab
screen-1.lan:9256 canary 12
screen-2.lan:9256 stable 11   # by the door
screen-3:9300 canary 12 - pull
screen-0042 canary 12 shop-7 push
[::1]:9256 stable 13
""")
    assert inventory.targets_json(screens) == """[
  {"targets": ["screen-1.lan:9256", "screen-3:9300"], "labels": {"ring": "canary", "release": "12", "site": "-"}},
  {"targets": ["screen-2.lan:9256"], "labels": {"ring": "stable", "release": "11", "site": "-"}},
  {"targets": ["[::1]:9256"], "labels": {"ring": "stable", "release": "13", "site": "-"}}
]
"""
    json.loads(inventory.targets_json(screens))
    assert inventory.targets_json([]) == "[\n]\n"
    rules = inventory.rules_yaml(screens)
    assert 'labels: {instance: "screen-0042", ring: "canary", release: "12", site: "shop-7"}' in rules
    assert inventory.rules_yaml([]).endswith("    rules:\n      []\n")


def test_credentials_add_and_revoke():
    text = credentials.with_screen("", "screen-1", "$6$a")
    text = credentials.with_screen(text, "screen-2", "$6$b")
    assert text == "screen-1:$6$a\nscreen-2:$6$b\n"
    with pytest.raises(Refusal, match="screen-1 has credentials already"):
        credentials.with_screen(text, "screen-1", "$6$c")
    assert credentials.without_screen(text, "screen-1", "f") == "screen-2:$6$b\n"
    with pytest.raises(Refusal, match="screen-9 has no credentials in f"):
        credentials.without_screen(text, "screen-9", "f")
    # a file without its last newline still gets whole lines
    assert credentials.with_screen("screen-1:$6$a", "screen-2", "$6$b") == "screen-1:$6$a\nscreen-2:$6$b\n"


@pytest.mark.parametrize("rings, words", [
    ([], "no ring named"), (["canary", "canary"], "named twice"), (["Canary"], "not a ring name"),
    (["1st"], "not a ring name"), (["a" * 32], "not a ring name"), (["can ary"], "not a ring name"),
])
def test_check_rings(rings, words):
    with pytest.raises(Refusal, match=words):
        names.check_rings(rings)


def test_versions_in_debians_order():
    assert versions.ordered(["1.10+qa1", "1.9", "1.10~rc1", "1.10", "1:0.1", "1.9"]) == \
        ["1.9", "1.10~rc1", "1.10", "1.10+qa1", "1:0.1"]
    assert versions.newest(["1.2.0", "1.10.0"]) == "1.10.0"
    assert versions.newest([]) == ""
    assert [versions.is_version(v) for v in ("1.2.0", "2:1.0~rc1", "v1", "")] == [True, True, False, False]


# Every name from outside is checked as a whole string: a pattern matched
# with $ alone takes a trailing newline, and a name "scr-1\n" writes a
# line "scr-1" and a user with the empty name into the credentials.
def refuses(check):
    def checked(text):
        try:
            check(text)
        except (Refusal, argparse.ArgumentTypeError):
            return False
        return True
    return checked


WHOLE = {
    "screen": names.is_screen_name,
    "credentials": refuses(lambda name: credentials.with_screen("", name, "$6$h")),
    "ring": refuses(lambda ring: names.check_rings([ring])),
    "address": names.is_address,
    "server name": lambda name: not server_files.check_name(name),
    "site": lambda site: not inventory._why_bad(["screen-1:9256", "canary", "12", site], None),
    "soak": refuses(gate.seconds_of),
    "share": refuses(gate.share_of),
    "version": versions.is_version,
    "wait": refuses(cli.seconds),
}


@pytest.mark.parametrize("kind, good", [
    ("screen", "scr-1"), ("credentials", "scr-1"), ("ring", "canary"), ("address", "screen-1:9256"),
    ("server name", "fleet.example.org"), ("site", "shop-7"), ("soak", "24h"), ("share", "50"),
    ("version", "1.2.0"), ("wait", "10"),
])
@pytest.mark.parametrize("around", ["{}\n", "{}\n\n", "\n{}", " {}", "{} "])
def test_a_name_is_checked_whole(kind, good, around):
    check = WHOLE[kind]
    assert check(good), f"{kind} {good!r} is refused"
    assert not check(around.format(good)), f"{kind} {around.format(good)!r} is taken"
