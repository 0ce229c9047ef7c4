# What fleet.docs takes out of docs/fleet.md: the marked blocks in order,
# each with the machine it runs on, under their headings, the test's own
# steps between them, the example names mapped once; every other shell
# block marked not run, with its reason; a document it can no longer read,
# on either machine, is an error, never a run of nothing or of less.
import importlib.util
import os

import pytest

_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet", "doc_blocks.py")
_spec = importlib.util.spec_from_file_location("doc_blocks", _path)
doc_blocks = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(doc_blocks)

DOC = """# Title

## Install

<!-- run: server -->
```sh
apt install ./x.deb
# a comment, not a heading
```

<!-- not run: shows a second way -->
```sh
not run
```

```
what the operator sees, not a command
```

## Screens

<!-- run: screen -->
```sh
join-screen
```

<!-- test: edit -->
<!-- run: server -->
```sh
quorvella-fleet setup --name fleet.example.org
echo 1.2.0 1.1.0
```
"""


def lines(text):
    return text.splitlines(keepends=True)


def test_the_role_s_blocks_and_the_hooks_in_order_under_their_headings():
    found = doc_blocks.items(lines(DOC), "server")
    assert [(kind, name, heading) for kind, name, heading, _ in found] == [
        ("block", "server", "Install"), ("hook", "edit", "Screens"), ("block", "server", "Screens")]
    assert found[0][3] == ["apt install ./x.deb", "# a comment, not a heading"]
    assert [kind for kind, *_ in doc_blocks.items(lines(DOC), "screen")] == ["block", "hook"]


def test_both_machines_blocks_in_one_sequence_in_the_document_s_order():
    found = doc_blocks.items(lines(DOC), "server,screen")
    assert [(kind, name, heading) for kind, name, heading, _ in found] == [
        ("block", "server", "Install"), ("block", "screen", "Screens"), ("hook", "edit", "Screens"),
        ("block", "server", "Screens")]
    assert found[1][3] == ["join-screen"]


def test_the_index_names_each_block_s_machine_and_every_role_must_have_a_block(tmp_path, capsys):
    doc = tmp_path / "fleet.md"
    doc.write_text(DOC)
    out = tmp_path / "out"
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(out), "server,screen"]) == 0
    assert [line.split("\t")[:3] for line in (out / "index").read_text().splitlines()] == [
        ["001", "block", "server"], ["002", "block", "screen"], ["003", "hook", "edit"], ["004", "block", "server"]]
    assert (out / "002.sh").read_text() == "join-screen\n"
    # A document whose screen blocks are no longer run is refused, naming
    # the machine, though the server's are all there.
    doc.write_text(DOC.replace("<!-- run: screen -->", "<!-- not run: elsewhere -->"))
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(tmp_path / "again"), "server,screen"]) == 1
    assert "no block marked <!-- run: screen -->" in capsys.readouterr().err


@pytest.mark.parametrize("doc, error", [
    ("<!-- run: server -->\n\n```sh\nx\n```\n", "line 1: .* is not followed by a ```sh block"),
    ("<!-- run: server -->\n```console\nx\n```\n", "is not followed by a ```sh block"),
    ("<!-- run: server -->\n```\nx\n```\n", "is not followed by a ```sh block"),
    ("<!-- run: server -->\n<!-- test: edit -->\n```sh\nx\n```\n", "is not followed by a ```sh block"),
    ("<!-- not run: shown only -->\ntext\n```sh\nx\n```\n", "line 1: .* is not followed by a ```sh block"),
    ("<!-- run: server -->\n```sh\nx\n```\n<!-- run: server -->\n", "line 5: .* is not followed by a ```sh block"),
    ("<!-- run: server -->\n```sh\nx\n", "never closed"),
    ("```\nx\n", "line 1: the block is never closed"),
    # A shell block with no word of whether it runs: the test would leave
    # it out unseen.
    ("<!-- run: server -->\n```sh\nx\n```\n\n```sh\ny\n```\n", "line 6: a shell block with no marker"),
    ("# Title\n\n```bash\ny\n```\n", "line 3: a shell block with no marker"),
    ("```console\n$ y\n```\n", "line 1: a shell block with no marker"),
    # Typos and roles of no machine: never skipped without a word.
    ("<!--run: server -->\n```sh\nx\n```\n", "line 1: <!--run: server --> is no marker"),
    ("<!-- run: server-->\n```sh\nx\n```\n", "is no marker"),
    ("<!-- run server -->\n```sh\nx\n```\n", "is no marker"),
    ("<!-- runs: server -->\n```sh\nx\n```\n", "is no marker"),
    ("<!-- test: edit\n", "is no marker"),
    ("<!-- run: sever -->\n```sh\nx\n```\n", "line 1: <!-- run: sever --> names no machine"),
    ("<!-- run: Server -->\n```sh\nx\n```\n", "names no machine"),
    ("<!-- not run: -->\n```sh\nx\n```\n", "is no marker"),
    ("<!-- not run:  -->\n```sh\nx\n```\n", "is no marker"),
])
def test_a_document_the_test_cannot_read_whole_is_refused(doc, error):
    with pytest.raises(ValueError, match=error):
        doc_blocks.items(lines(doc), "server")


def test_blocks_not_run_are_listed_with_their_reasons(tmp_path):
    assert doc_blocks.not_run(lines(DOC)) == [(12, "shows a second way", "not run")]
    doc = tmp_path / "fleet.md"
    doc.write_text(DOC)
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(tmp_path / "out"), "server"]) == 0
    assert (tmp_path / "out" / "not-run").read_text() == "12\tshows a second way\tnot run\n"


def test_a_role_of_no_machine_asked_for_is_refused(tmp_path, capsys):
    with pytest.raises(ValueError, match="no machine named sever"):
        doc_blocks.items(lines(DOC), "server,sever")
    doc = tmp_path / "fleet.md"
    doc.write_text(DOC)
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(tmp_path / "out"), "sever"]) == 1
    assert "no machine named sever" in capsys.readouterr().err


def test_the_mapping_is_one_pass():
    mapping = {"fleet.example.org": "fleet.test", "1.2.0": "1.1.0+qa1", "1.1.0": "1.0.9"}
    assert doc_blocks.mapped("fleet.example.org 1.2.0 1.1.0\n", mapping) == "fleet.test 1.1.0+qa1 1.0.9\n"


def test_the_files_written_and_a_document_without_the_role_refused(tmp_path):
    doc = tmp_path / "fleet.md"
    doc.write_text(DOC)
    out = tmp_path / "out"
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(out), "server", "fleet.example.org=fleet.test"]) == 0
    index = (out / "index").read_text().splitlines()
    assert index[2] == "003\tblock\tserver\tScreens\tquorvella-fleet setup --name fleet.test"
    assert (out / "003.sh").read_text() == "quorvella-fleet setup --name fleet.test\necho 1.2.0 1.1.0\n"
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(out), "nobody"]) == 1


def test_the_real_document_has_the_server_s_path():
    doc = os.path.join(os.path.dirname(_path), "..", "..", "docs", "fleet.md")
    with open(doc, encoding="utf-8") as f:
        text = f.readlines()
    found = doc_blocks.items(text, "server")
    # Every shell block of it is run or says why not.
    assert all(reason.strip() for _, reason, _ in doc_blocks.not_run(text))
    firsts = [body[0] for kind, _, _, body in found if kind == "block"]
    for step in ("apt install ", "quorvella-fleet setup ", "quorvella-fleet init", "quorvella-fleet rollback ",
                 "apt purge "):
        assert any(first.startswith(step) for first in firsts), step


def test_the_real_document_joins_its_screen_after_the_server_serves_what_it_needs():
    # A screen's block before the server's that it needs would fail on a
    # fresh server; the order is the document's, so it is checked here.
    doc = os.path.join(os.path.dirname(_path), "..", "..", "docs", "fleet.md")
    with open(doc, encoding="utf-8") as f:
        found = doc_blocks.items(f.readlines(), "server,screen")
    blocks = [(name, "\n".join(body)) for kind, name, _, body in found if kind == "block"]

    def first(machine, text):
        return next(i for i, (name, body) in enumerate(blocks) if name == machine and text in body)

    publish, add = first("server", "quorvella-fleet publish "), first("server", "quorvella-fleet screens add screen-")
    pulled = first("screen", "deploy/join-screen --repo")
    pushed = first("screen", "--push https://")
    assert publish < pulled < add < pushed < first("server", "quorvella-fleet screens revoke")
    assert pushed < first("screen", "apt-cache policy quorvellaagent")
