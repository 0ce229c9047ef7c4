import os
import subprocess

import pytest

from quorvella_fleet import cli, tool_version
from quorvella_fleet.errors import Refusal


def parsed(argv, monkeypatch, **env):
    for name in ("QUORVELLA_SIGNING_KEY", "QUORVELLA_REPO_DIR", "QUORVELLA_PROMETHEUS", "QUORVELLA_RINGS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    args = cli.build_parser().parse_args(argv)
    return args, cli.settings_of(args, "/src")


@pytest.mark.parametrize("argv", [
    ["--dir", "/r", "--key", "K2", "--prometheus", "http://p", "promote", "1.2"],
    ["promote", "--dir", "/r", "1.2", "--key", "K2", "--prometheus", "http://p"],
    ["--key", "K2", "promote", "1.2", "--dir", "/r", "--prometheus", "http://p"],
])
def test_common_options_anywhere(argv, monkeypatch):
    args, settings = parsed(argv, monkeypatch, QUORVELLA_SIGNING_KEY="K1")
    # --key replaces the variable's keys, as every option does its variable.
    assert (settings.directory, settings.keys, settings.prometheus) == ("/r", ["K2"], "http://p")
    assert args.version == "1.2"


def test_the_environment_publish_repo_read(monkeypatch):
    args, settings = parsed(["promote", "1.2"], monkeypatch, QUORVELLA_SIGNING_KEY="K1 K2", QUORVELLA_REPO_DIR="/srv/r",
                            QUORVELLA_PROMETHEUS="http://p", QUORVELLA_RINGS="canary early stable")
    assert (settings.directory, settings.keys, settings.prometheus, settings.wanted_rings) == \
        ("/srv/r", ["K1", "K2"], "http://p", ["canary", "early", "stable"])
    _, settings = parsed(["sign", "--key", "K3", "--key", "K4"], monkeypatch, QUORVELLA_SIGNING_KEY="K1 K2")
    assert settings.keys == ["K3", "K4"]


SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


# Not set up by setup, the default repository is build-repo/ of the
# source tree the tool runs from, elsewhere the one setup would serve;
# only the source tree has build-pkg/ to publish from.
@pytest.mark.parametrize("project, directory, packages", [
    (SOURCE, os.path.join(SOURCE, "build-repo"), SOURCE),
    ("/usr/share", "/var/lib/quorvella-fleet/repository", ""),   # installed: /usr/share/quorvella-fleet/quorvella-fleet
    (os.path.join(SOURCE, "deploy"), "/var/lib/quorvella-fleet/repository", ""),
    ("/src", "/var/lib/quorvella-fleet/repository", ""),
])
def test_the_default_repository(project, directory, packages, monkeypatch):
    monkeypatch.setattr(cli.server, "is_set_up", lambda: False)
    for name in ("QUORVELLA_SIGNING_KEY", "QUORVELLA_REPO_DIR", "QUORVELLA_PROMETHEUS", "QUORVELLA_RINGS"):
        monkeypatch.delenv(name, raising=False)
    settings = cli.settings_of(cli.build_parser().parse_args(["list"]), project)
    assert (settings.directory, settings.project) == (directory, packages)


# A verb's usage error shows that verb's usage, whether an argument is
# missing or one is too many or unknown; only no verb, or an unknown one,
# shows the tool's.
@pytest.mark.parametrize("argv, usage, says", [
    ([], "", "required: VERB"),
    (["promot", "1.1"], "", "invalid choice: 'promot'"),
    (["--bogus", "list"], "", "unrecognized arguments: --bogus"),
    (["promote"], "promote", "required: VERSION"),
    (["promote", "1.1", "--override", "--soak", "1h"], "promote", "--override: expected one argument"),
    (["promote", "1.1", "stable", "extra"], "promote", "unrecognized arguments: extra"),
    (["publish", "--bogus"], "publish", "unrecognized arguments: --bogus"),
    (["rollback"], "rollback", "required: RING"),
    (["sign", "extra"], "sign", "unrecognized arguments: extra"),
    (["sign", "--soak", "1h"], "sign", "unrecognized arguments: --soak 1h"),
    (["list", "a", "b"], "list", "unrecognized arguments: b"),
    (["status", "--json", "--all"], "status", "unrecognized arguments: --all"),
    (["setup", "--name", "x"], "setup", "one of the arguments --cert --self-signed is required"),
    (["inventory", "a", "b"], "inventory", "unrecognized arguments: b"),
    (["screens"], "screens", "required: add|revoke|list"),
    (["screens", "add"], "screens add", "required: NAME"),
    (["screens", "add", "--bogus", "n"], "screens add", "unrecognized arguments: --bogus"),
    (["screens", "list", "extra"], "screens list", "unrecognized arguments: extra"),
])
def test_usage_errors_exit_2_with_the_verbs_usage(argv, usage, says, monkeypatch, capsys):
    with pytest.raises(SystemExit) as exited:
        parsed(argv, monkeypatch)
    assert exited.value.code == 2
    err = capsys.readouterr().err
    prog = "quorvella-fleet" + (f" {usage}" if usage else "")
    assert err.startswith(f"usage: {prog} [-h]")
    assert f"\n{prog}: error: " in err and says in err


def test_version_is_the_packages(monkeypatch, capsys):
    with pytest.raises(SystemExit) as exited:
        parsed(["--version"], monkeypatch)
    assert exited.value.code == 0
    changelog = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")
    newest = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    assert capsys.readouterr().out == f"quorvella-fleet {newest}\n"


# Installed, the file the package build writes says the version; in the
# source tree, debian/changelog's newest entry; anything else is no
# version, said as such.
@pytest.mark.parametrize("version_file, changelog, found", [
    ("1.2.0\n", "quorvellaagent (1.1.0) unstable; urgency=medium\n", "1.2.0"),
    (None, "quorvellaagent (1.1.0+qa1) unstable; urgency=medium\n\n  * x\n", "1.1.0+qa1"),
    (None, "quorvellaagent (2:1.0~rc1-3) unstable; urgency=low\n", "2:1.0~rc1-3"),
    ("1.2.0\n\n", "quorvellaagent (1.1.0) unstable; urgency=medium\n", "1.1.0"),
    ("1.2.0 beta\n", None, None),
    ("", None, None),
    (None, "quorvellaagent 1.1.0 unstable\n", None),
    (None, "\nquorvellaagent (1.1.0) unstable; urgency=medium\n", None),
    (None, None, None),
])
def test_the_tools_own_version(tmp_path, version_file, changelog, found):
    home = tmp_path / "share"
    home.mkdir()
    if version_file is not None:
        (home / "version").write_text(version_file)
    if changelog is not None:
        (tmp_path / "debian").mkdir()
        (tmp_path / "debian" / "changelog").write_text(changelog)
    got = tool_version.version_of(str(home))
    assert got == found if found else got.startswith("unknown (")


def test_every_verb_has_help(monkeypatch, capsys):
    for verb in list(cli.VERBS) + ["screens add"]:
        with pytest.raises(SystemExit) as exited:
            parsed(verb.split() + ["--help"], monkeypatch)
        assert exited.value.code == 0
        assert "usage: quorvella-fleet " + verb in capsys.readouterr().out


def test_a_refusal_is_one_line_and_exit_1(monkeypatch, capsys):
    def refuse(args, settings):
        raise Refusal("first\nsecond")
    monkeypatch.setattr(cli, "dispatch", refuse)
    assert cli.main(["sign"], "/src") == 1
    assert capsys.readouterr().err == "quorvella-fleet: first second\n"


def test_override_needs_a_reason(monkeypatch, capsys):
    assert cli.main(["promote", "1.1", "--override", " ", "--dir", "/nonexistent/r"], "/src") == 1
    assert "--override needs a reason" in capsys.readouterr().err
