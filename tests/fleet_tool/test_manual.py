# The manual and the bash completion, made from the parser as the package
# build makes them: every verb and option in the manual, in its verb's
# section; the page renders without a warning; the completion completes
# the verbs, their options, and the files and directories options take.
import os
import re
import shutil
import subprocess

import pytest

from quorvella_fleet import cli, documents, manual

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")


def need(tool):
    if not shutil.which(tool):
        pytest.skip(f"{tool} is missing (scripts/install-deps test)")


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    path = tmp_path_factory.mktemp("manual") / "quorvella-fleet.1"
    path.write_text(manual.man_page(cli.build_parser(), "9.9.9", "2026-12-15"))
    return path


@pytest.fixture(scope="module")
def rendered(page):
    """The page as man shows it, wide enough that no line is broken, as
    sections: a heading (or a verb's sub-heading) -> its text."""
    need("man")
    text = subprocess.run(["man", "-E", "UTF-8", "-l", str(page)], check=True, stdout=subprocess.PIPE, text=True,
                          env=dict(os.environ, MANWIDTH="250", LC_ALL="C.UTF-8")).stdout
    sections, name = {}, ""
    for line in text.splitlines():
        heading = re.fullmatch(r"([A-Z][A-Z ]+)|   (\S.*)", line)
        if heading:
            name = heading.group(1) or heading.group(2)
            sections[name] = ""
        elif name:
            sections[name] += line + "\n"
    return sections


def test_the_page_renders_without_a_warning(page):
    need("groff")
    for width in ("80", "60"):
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=dict(os.environ, MANWIDTH=width))
        assert (done.returncode, done.stderr) == (0, "")
    done = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], stderr=subprocess.PIPE, text=True)
    assert (done.returncode, done.stderr) == (0, "")


def test_every_verb_has_its_section_with_its_options_and_arguments(rendered):
    top = cli.build_parser()
    verbs = manual.verbs_of(top)
    assert [v.name for v in verbs if " " not in v.name] == list(cli.VERBS)
    assert "screens add" in [v.name for v in verbs]
    for verb in verbs:
        text = rendered[verb.name]
        assert f"quorvella-fleet {verb.name} [OPTION]..." in text
        for action in manual.options_of(verb.parser, with_common=False):
            if action.option_strings != ["-h", "--help"]:
                for option in action.option_strings:
                    assert re.search(rf"(^|\s){re.escape(option)}[ ,\n]", text), (verb.name, option)
        for action in manual.positionals_of(verb.parser):
            assert action.metavar in text, (verb.name, action.metavar)
        # The description, as --help gives it.
        assert " ".join((verb.parser.description or "").split())[:60] in " ".join(text.split())


def test_the_options_everywhere_and_the_exit_statuses(rendered):
    for option in ("--dir DIR", "--key FPR", "--prometheus URL", "--version", "-h, --help"):
        assert f"\n       {option}\n" in "\n" + rendered["OPTIONS"], option
    statuses = re.findall(r"^       (\d)  ", rendered["EXIT STATUS"], re.M)
    assert statuses == ["0", "1", "2"]
    assert "Refused" in rendered["EXIT STATUS"] and "usage error" in rendered["EXIT STATUS"]


def test_every_variable_the_tool_reads_is_in_the_environment_section(rendered):
    with open(os.path.join(DEPLOY, "quorvella_fleet", "cli.py"), encoding="utf-8") as f:
        read = set(re.findall(r"QUORVELLA_[A-Z_]+", f.read())) | {"GNUPGHOME"}
    named = set(re.findall(r"^       (\S.*)$", rendered["ENVIRONMENT"], re.M))
    named = {n.strip() for line in named for n in line.split(",")}
    assert read <= named
    # Word for word what --help says of them, and of the files after.
    environment, files = re.split(r"\n\s*\n", cli.EPILOG.strip(), maxsplit=1)
    assert rendered["ENVIRONMENT"].split() == environment.split("\n", 1)[1].split()
    assert rendered["FILES"].split() == files.split()


def test_the_json_keys_are_in_the_manual(rendered):
    for keys in (documents.LIST_KEYS, documents.STATUS_KEYS):
        for path, _ in keys:
            assert path in rendered["JSON OUTPUT"] + rendered["list --json"] + rendered["status --json"], path


def test_every_option_says_what_it_is_for():
    top = cli.build_parser()
    for name, parser in [("", top)] + [(v.name, v.parser) for v in manual.verbs_of(top)]:
        for action in manual.options_of(parser, with_common=True):
            assert manual.help_of(parser, action).strip(), (name, action.option_strings)


@pytest.mark.parametrize("text, roff", [
    ("--dir", "\\-\\-dir"),
    (".hidden starts a request", "\\&.hidden starts a request"),
    ("'quoted' too", "\\&'quoted' too"),
    ("a \\ backslash", "a \\e backslash"),
    ("caf\u00e9", "caf\\[u00E9]"),
])
def test_text_becomes_plain_roff(text, roff):
    assert manual.esc(text) == roff


# --- completion ------------------------------------------------------------------

@pytest.fixture(scope="module")
def completion_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("completion") / "quorvella-fleet"
    path.write_text(manual.completion(cli.build_parser()))
    return path


def completed(completion_file, line, cwd):
    """What bash completes at the end of LINE."""
    need("bash")
    script = ('source "$1"; read -ra COMP_WORDS <<<"$2"; [[ $2 == *" " ]] && COMP_WORDS+=("");'
              'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorvella_fleet; printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "-c", script, "bash", str(completion_file), line], cwd=cwd, check=True,
                          stdout=subprocess.PIPE, text=True)
    return sorted(w for w in done.stdout.splitlines() if w)


@pytest.mark.parametrize("line, words", [
    ("quorvella-fleet ", sorted(cli.VERBS)),
    ("quorvella-fleet pro", ["promote"]),
    ("quorvella-fleet --dir repo li", ["list"]),
    ("quorvella-fleet --key FPR --prometheus http://p:9090 s", ["screens", "setup", "sign", "status", "sync-peer"]),
    ("quorvella-fleet promote --s", ["--share", "--soak"]),
    ("quorvella-fleet list --j", ["--json"]),
    ("quorvella-fleet screens ", ["add", "list", "revoke"]),
    ("quorvella-fleet screens add --c", ["--credentials"]),
    ("quorvella-fleet --dir r", ["repo/"]),
    ("quorvella-fleet publish --dir ", ["repo/"]),
    ("quorvella-fleet publish ", ["a.deb", "notes.txt", "repo/"]),
    ("quorvella-fleet setup --cert n", ["notes.txt"]),
    ("quorvella-fleet promote --soak ", []),
    ("quorvella-fleet promote 1.1 ", []),
])
def test_bash_completes_verbs_options_and_files(completion_file, tmp_path, line, words):
    (tmp_path / "repo").mkdir()
    (tmp_path / "a.deb").write_text("")
    (tmp_path / "notes.txt").write_text("")
    got = completed(completion_file, line, tmp_path)
    # compgen names a directory without its slash; readline adds it.
    assert [w + "/" if (tmp_path / w).is_dir() else w for w in got] == words
