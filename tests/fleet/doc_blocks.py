"""Takes the command blocks a document marks for a test, in order, with the
document's example names mapped to the test's.

    doc_blocks.py DOC OUTDIR ROLE[,ROLE...] [FROM=TO ...]

Every shell block (```sh, ```bash, ```shell, ```console) carries a marker
on the line before its fence (the renderer hides the comment):
`<!-- run: ROLE -->` before a ```sh block, ROLE being the machine it runs
on (server, screen), or `<!-- not run: REASON -->`, saying why the test
leaves it out (another test runs it, it needs a second server).
`<!-- test: NAME -->` marks where the test does a step of its own that the
document leaves to the operator's hands (an edit in an editor, a file
copied to a screen). The blocks of every ROLE named come in one sequence,
in the document's order, as one operator going from machine to machine
pastes them. Writes OUTDIR/NNN.sh for each block and OUTDIR/index, one
item a line: NNN, "block" or "hook", the block's role (or the hook's
name), the heading the item is under and the block's first line,
separated by tabs; and OUTDIR/not-run, one line per block marked not run:
its line in the document, the reason and its first line, separated by
tabs. Each FROM is replaced by its TO in the blocks, all in one pass, so
that one mapping's result is never mapped again.

Refused (exit 1, one line naming the document's line): a shell block
without a marker, a comment that is no marker above (a typo such as
`<!--run: server -->` or a role of no machine), a marker with no shell
block right after it, a block never closed, and no block at all for one of
the ROLEs: the test would otherwise pass on a document it no longer reads,
or no longer reads on that machine."""
import os
import re
import sys

ROLES = ("server", "screen")
SHELL_FENCES = ("sh", "bash", "shell", "console")
RUN = re.compile(r"<!-- run: ([A-Za-z0-9_-]+) -->")
NOT_RUN = re.compile(r"<!-- not run: (\S(?:[^<>]*\S)?) -->")
TEST = re.compile(r"<!-- test: ([A-Za-z0-9_-]+) -->")


def marker(text: str, number: int) -> tuple[str, str]:
    """("run", role), ("not run", reason) or ("test", name) for a comment
    line; any other comment is refused, a typo'd marker among them."""
    run = RUN.fullmatch(text)
    if run:
        if run.group(1) not in ROLES:
            raise ValueError(f"line {number}: {text} names no machine of the document's ({', '.join(ROLES)})")
        return "run", run.group(1)
    not_run = NOT_RUN.fullmatch(text)
    if not_run:
        return "not run", not_run.group(1)
    test = TEST.fullmatch(text)
    if test:
        return "test", test.group(1)
    raise ValueError(f"line {number}: {text} is no marker (<!-- run: ROLE -->, <!-- not run: REASON -->, "
                     "<!-- test: NAME -->)")


def closing(lines: list[str], start: int) -> int:
    """The index of the fence that closes the block opened at start."""
    end = start + 1
    while end < len(lines) and lines[end].rstrip("\n") != "```":
        end += 1
    if end >= len(lines):
        raise ValueError(f"line {start + 1}: the block is never closed")
    return end


def walk(lines: list[str]) -> list[tuple[str, str, str, int, list[str]]]:
    """(kind, value, heading, line number, lines) for each marked shell
    block ("run" with its role, "not run" with its reason) and each hook
    ("test" with its name), in the document's order."""
    found = []
    heading = "(top)"
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            end = closing(lines, i)
            shell = line[3:].strip() in SHELL_FENCES
            if shell and pending is None:
                raise ValueError(f"line {i + 1}: a shell block with no marker before it "
                                 "(<!-- run: ROLE --> or <!-- not run: REASON -->)")
            if pending is not None:
                # What runs is run by bash: a console block's prompts and
                # output are not commands.
                if not shell or (pending[0] == "run" and line != "```sh"):
                    raise ValueError(f"line {pending[2]}: {pending[3]} is not followed by a ```sh block")
                found.append((pending[0], pending[1], heading, i + 1, [l.rstrip("\n") for l in lines[i + 1:end]]))
            pending = None
            i = end + 1
            continue
        if pending is not None:
            raise ValueError(f"line {pending[2]}: {pending[3]} is not followed by a ```sh block")
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line.lstrip().startswith("<!--"):
            kind, value = marker(line.strip(), i + 1)
            if kind == "test":
                found.append(("test", value, heading, i + 1, []))
            else:
                pending = (kind, value, i + 1, line.strip())
        i += 1
    if pending is not None:
        raise ValueError(f"line {pending[2]}: {pending[3]} is not followed by a ```sh block")
    return found


def items(lines: list[str], roles: str) -> list[tuple[str, str, str, list[str]]]:
    """(kind, name, heading, lines) for each block of the ROLES (one, or
    several joined by commas), its name its role, and for each hook."""
    wanted = roles.split(",")
    unknown = [role for role in wanted if role not in ROLES]
    if unknown:
        raise ValueError(f"no machine named {', '.join(unknown)} (the document's: {', '.join(ROLES)})")
    found = []
    for kind, value, heading, _, body in walk(lines):
        if kind == "test":
            found.append(("hook", value, heading, []))
        elif kind == "run" and value in wanted:
            found.append(("block", value, heading, body))
    return found


def not_run(lines: list[str]) -> list[tuple[int, str, str]]:
    """(line, reason, first line) of each block marked not run."""
    return [(number, reason, body[0] if body else "-")
            for kind, reason, _, number, body in walk(lines) if kind == "not run"]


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
        skipped = not_run(lines)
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
    with open(os.path.join(outdir, "not-run"), "w", encoding="utf-8") as out:
        for number, reason, first in skipped:
            out.write(f"{number}\t{reason}\t{first}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
