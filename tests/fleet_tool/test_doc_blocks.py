# What fleet.docs takes out of docs/fleet.md: the marked blocks in order,
# under their headings, the test's own steps between them, the example
# names mapped once; a document it can no longer read is an error, never
# a run of nothing.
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

```sh
not marked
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
        ("block", "-", "Install"), ("hook", "edit", "Screens"), ("block", "-", "Screens")]
    assert found[0][3] == ["apt install ./x.deb", "# a comment, not a heading"]
    assert [kind for kind, *_ in doc_blocks.items(lines(DOC), "screen")] == ["block", "hook"]


@pytest.mark.parametrize("doc, error", [
    ("<!-- run: server -->\n\n```sh\nx\n```\n", "is not followed by a ```sh block"),
    ("<!-- run: server -->\n```console\nx\n```\n", "is not followed by a ```sh block"),
    ("<!-- run: server -->\n```sh\nx\n", "never closed"),
])
def test_a_marker_that_marks_no_block_is_an_error(doc, error):
    with pytest.raises(ValueError, match=error):
        doc_blocks.items(lines(doc), "server")


def test_the_mapping_is_one_pass():
    mapping = {"fleet.example.org": "fleet.test", "1.2.0": "1.1.0+qa1", "1.1.0": "1.0.9"}
    assert doc_blocks.mapped("fleet.example.org 1.2.0 1.1.0\n", mapping) == "fleet.test 1.1.0+qa1 1.0.9\n"


def test_the_files_written_and_a_document_without_the_role_refused(tmp_path):
    doc = tmp_path / "fleet.md"
    doc.write_text(DOC)
    out = tmp_path / "out"
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(out), "server", "fleet.example.org=fleet.test"]) == 0
    index = (out / "index").read_text().splitlines()
    assert index[2] == "003\tblock\t-\tScreens\tquorvella-fleet setup --name fleet.test"
    assert (out / "003.sh").read_text() == "quorvella-fleet setup --name fleet.test\necho 1.2.0 1.1.0\n"
    assert doc_blocks.main(["doc_blocks.py", str(doc), str(out), "nobody"]) == 1


def test_the_real_document_has_the_server_s_path():
    doc = os.path.join(os.path.dirname(_path), "..", "..", "docs", "fleet.md")
    with open(doc, encoding="utf-8") as f:
        found = doc_blocks.items(f.readlines(), "server")
    firsts = [body[0] for kind, _, _, body in found if kind == "block"]
    for step in ("apt install ", "quorvella-fleet setup ", "quorvella-fleet init", "quorvella-fleet rollback ",
                 "apt purge "):
        assert any(first.startswith(step) for first in firsts), step
