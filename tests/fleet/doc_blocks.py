"""Takes the command blocks a document marks for a test, in order, with the
document's example names mapped to the test's.

    doc_blocks.py DOC OUTDIR ROLE[,ROLE...] [FROM=TO ...]

A block is marked by `<!-- run: ROLE -->` on the line before its ```sh
fence (the renderer hides the comment), ROLE being the machine it runs on
(server, screen); `<!-- test: NAME -->` marks where the test does a step
of its own that the document leaves to the operator's hands (an edit in an
editor, a file copied to a screen). The blocks of every ROLE named come in
one sequence, in the document's order, as one operator going from machine
to machine pastes them. Writes OUTDIR/NNN.sh for each block and
OUTDIR/index, one item a line: NNN, "block" or "hook", the block's role
(or the hook's name), the heading the item is under and the block's first
line, separated by tabs. Each FROM is replaced by its TO in the blocks, all
in one pass, so that one mapping's result is never mapped again. A marker
with no block after it, an unclosed block, or no block at all for one of
the ROLEs is an error: the test would otherwise pass on a document it no
longer reads, or no longer reads on that machine."""
import os
import re
import sys

MARKER = re.compile(r"^<!-- (run|test): *([A-Za-z0-9_-]+) *-->$")


def items(lines: list[str], roles: str) -> list[tuple[str, str, str, list[str]]]:
    """(kind, name, heading, lines) for each block of the ROLES (one, or
    several joined by commas), its name its role, and for each hook."""
    wanted = roles.split(",")
    found = []
    heading = "(top)"
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("#") and not found_fence_open(lines, i):
            heading = line.lstrip("#").strip()
        marker = MARKER.match(line.strip())
        if marker and marker.group(1) == "test":
            found.append(("hook", marker.group(2), heading, []))
        elif marker:
            if i + 1 >= len(lines) or lines[i + 1].rstrip("\n") != "```sh":
                raise ValueError(f"line {i + 1}: {line.strip()} is not followed by a ```sh block")
            end = i + 2
            while end < len(lines) and lines[end].rstrip("\n") != "```":
                end += 1
            if end >= len(lines):
                raise ValueError(f"line {i + 2}: the block is never closed")
            if marker.group(2) in wanted:
                found.append(("block", marker.group(2), heading, [l.rstrip("\n") for l in lines[i + 2:end]]))
            i = end
        i += 1
    return found


def found_fence_open(lines: list[str], upto: int) -> bool:
    # A "# comment" inside a block is not a heading.
    return sum(1 for l in lines[:upto] if l.startswith("```")) % 2 == 1


def mapped(text: str, mapping: dict[str, str]) -> str:
    if not mapping:
        return text
    pattern = re.compile("|".join(re.escape(k) for k in sorted(mapping, key=len, reverse=True)))
    return pattern.sub(lambda m: mapping[m.group(0)], text)


def main(argv: list[str]) -> int:
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    doc, outdir, roles = argv[1:4]
    mapping = dict(pair.split("=", 1) for pair in argv[4:])
    with open(doc, encoding="utf-8") as f:
        lines = f.readlines()
    try:
        found = items(lines, roles)
    except ValueError as error:
        print(f"{doc}: {error}", file=sys.stderr)
        return 1
    for role in roles.split(","):
        if not any(kind == "block" and name == role for kind, name, _, _ in found):
            print(f"{doc}: no block marked <!-- run: {role} -->", file=sys.stderr)
            return 1
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "index"), "w", encoding="utf-8") as index:
        for n, (kind, name, heading, body) in enumerate(found, 1):
            text = mapped("\n".join(body) + "\n", mapping) if kind == "block" else ""
            with open(os.path.join(outdir, f"{n:03d}.sh"), "w", encoding="utf-8") as f:
                f.write(text)
            first = text.splitlines()[0] if text.strip() else "-"
            index.write(f"{n:03d}\t{kind}\t{name}\t{heading}\t{first}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
