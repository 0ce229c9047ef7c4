import pytest

from quorvella_fleet import cli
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
    assert (settings.directory, settings.keys, settings.prometheus) == ("/r", ["K1", "K2"], "http://p")
    assert args.version == "1.2"


def test_the_environment_publish_repo_read(monkeypatch):
    args, settings = parsed(["promote", "1.2"], monkeypatch, QUORVELLA_SIGNING_KEY="K1 K2", QUORVELLA_REPO_DIR="/srv/r",
                            QUORVELLA_PROMETHEUS="http://p", QUORVELLA_RINGS="canary early stable")
    assert (settings.directory, settings.keys, settings.prometheus, settings.wanted_rings) == \
        ("/srv/r", ["K1", "K2"], "http://p", ["canary", "early", "stable"])
    _, settings = parsed(["list"], monkeypatch)
    assert settings.directory == "/src/build-repo"


@pytest.mark.parametrize("argv", [
    [], ["promot", "1.1"], ["promote"], ["promote", "1.1", "--override", "--soak", "1h"],
    ["rollback"], ["sign", "extra"], ["screens"], ["screens", "add"], ["list", "a", "b"], ["sign", "--soak", "1h"],
])
def test_usage_errors_exit_2(argv, monkeypatch, capsys):
    with pytest.raises(SystemExit) as exited:
        parsed(argv, monkeypatch)
    assert exited.value.code == 2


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
