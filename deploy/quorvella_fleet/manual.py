"""The manual page and the bash completion, made at the package's build
from the parser itself, so that neither can say other than --help does.

    python3 -m quorvella_fleet.manual --version V --date YYYY-MM-DD \\
        --man quorvella-fleet.1 --completion quorvella-fleet.bash
"""
import argparse
import re
import sys
from dataclasses import dataclass

from . import cli, documents

NAME = "quorvella-fleet"
SUMMARY = "the server side of a fleet of QuorvellaAgent screens"
COMMON_GROUP = "everywhere"
EXIT_STATUS = (("0", "Done."),
               ("1", "Refused: one line on standard error says what was wrong and what to do, and nothing "
                     "changed. Also when a change made here did not reach the peer of a pair."),
               ("2", "A usage error: the verb's usage and what was wrong, on standard error."))
SEE_ALSO = "quorvellaagent(8), reprepro(1), gpg(1), apt-secure(8)"
# A value the shell completes: a directory or a file, by the metavar.
DIR_METAVARS = ("DIR",)
FILE_METAVARS = ("FILE", "INVENTORY", "DEB", "TARGETS.json", "RULES.yml")


@dataclass(frozen=True)
class Verb:
    name: str  # "publish", "screens add"
    parser: argparse.ArgumentParser


def subparsers_of(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def verbs_of(top: argparse.ArgumentParser) -> list[Verb]:
    """Every verb, and each sub-verb after its verb, in the parser's order."""
    found = []
    for name, parser in subparsers_of(top).items():
        found.append(Verb(name, parser))
        found += [Verb(f"{name} {sub}", one) for sub, one in subparsers_of(parser).items()]
    return found


def common_dests(parser: argparse.ArgumentParser) -> set[str]:
    return {a.dest for g in parser._action_groups if g.title == COMMON_GROUP for a in g._group_actions}


def options_of(parser: argparse.ArgumentParser, with_common: bool) -> list[argparse.Action]:
    common = set() if with_common else common_dests(parser)
    return [a for a in parser._actions if a.option_strings and a.dest not in common and a.help != argparse.SUPPRESS]


def positionals_of(parser: argparse.ArgumentParser) -> list[argparse.Action]:
    return [a for a in parser._actions
            if not a.option_strings and not isinstance(a, argparse._SubParsersAction)]


def help_of(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    return parser._get_formatter()._expand_help(action) if action.help else ""


def takes_value(action: argparse.Action) -> bool:
    return action.nargs != 0


# --- roff -------------------------------------------------------------------------

def esc(text: str) -> str:
    """Text for a roff line: backslashes and hyphens escaped, anything
    beyond ASCII named, a control character at the start made plain."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)
    return "\\&" + text if text[:1] in (".", "'") else text


def paragraphs(text: str) -> list[str]:
    return [" ".join(line.strip() for line in block.splitlines()) for block in re.split(r"\n\s*\n", text.strip())]


def option_tag(action: argparse.Action) -> str:
    names = ", ".join(f"\\fB{esc(s)}\\fR" for s in action.option_strings)
    return names + (f" \\fI{esc(str(action.metavar or action.dest.upper()))}\\fR" if takes_value(action) else "")


def positional_synopsis(action: argparse.Action) -> str:
    metavar = f"\\fI{esc(str(action.metavar or action.dest))}\\fR"
    if action.nargs == "?":
        return f"[{metavar}]"
    if action.nargs == "*":
        return f"[{metavar}]..."
    if action.nargs == "+":
        return f"{metavar}..."
    return metavar


def options_roff(parser: argparse.ArgumentParser, actions: list[argparse.Action]) -> list[str]:
    lines = []
    for action in actions:
        text = help_of(parser, action)
        if action.required:
            text = f"{text} (required)" if text else "Required."
        lines += [".TP", option_tag(action), esc(text)]
    for group in parser._mutually_exclusive_groups:
        if group.required:
            names = ", ".join(f"\\fB{esc(a.option_strings[0])}\\fR" for a in group._group_actions)
            lines += [".PP", f"One of {names} is required."]
    return lines


def verb_roff(verb: Verb) -> list[str]:
    parser = verb.parser
    synopsis = " ".join([f"\\fB{esc(NAME)} {esc(verb.name)}\\fR", "[\\fIOPTION\\fR]..."]
                        + [positional_synopsis(a) for a in positionals_of(parser)])
    subs = subparsers_of(parser)
    if subs:
        synopsis += " " + "|".join(f"\\fB{esc(s)}\\fR" for s in subs)
    lines = [f'.SS "{esc(verb.name)}"', synopsis]
    for paragraph in paragraphs(parser.description or ""):
        lines += [".PP", esc(paragraph)]
    # -h goes with every verb: said once, under OPTIONS.
    lines += options_roff(parser, [a for a in options_of(parser, with_common=False)
                                   if not isinstance(a, argparse._HelpAction)])
    return lines


def epilog_parts(epilog: str) -> tuple[list[tuple[str, str]], list[str]]:
    """The epilog's environment block as (variables, text) pairs, and the
    paragraphs after it."""
    blocks = re.split(r"\n\s*\n", epilog.strip())
    variables: list[tuple[str, str]] = []
    rest = []
    for block in blocks:
        lines = block.splitlines()
        if not lines[0].startswith("environment"):
            rest.append(" ".join(line.strip() for line in lines))
            continue
        for line in lines[1:]:
            entry = re.fullmatch(r"  (\S.*?)\s{2,}(\S.*)", line)
            if entry:
                variables.append((entry.group(1), entry.group(2)))
            elif variables:
                variables[-1] = (variables[-1][0], variables[-1][1] + " " + line.strip())
    return variables, rest


def man_page(top: argparse.ArgumentParser, version: str, date: str) -> str:
    variables, files = epilog_parts(top.epilog or "")
    lines = [f'.TH QUORVELLA\\-FLEET 1 "{esc(date)}" "{esc(NAME)} {esc(version)}" "Fleet server commands"',
             # Paths and package names read better whole than hyphenated.
             ".nh", ".ad l",
             ".SH NAME", f"{esc(NAME)} \\- {esc(SUMMARY)}",
             ".SH SYNOPSIS", f"\\fB{esc(NAME)}\\fR [\\fIOPTION\\fR]... \\fIVERB\\fR [\\fIARGUMENT\\fR]...",
             ".br", f"\\fB{esc(NAME)}\\fR \\fIVERB\\fR \\fB\\-\\-help\\fR",
             ".br", f"\\fB{esc(NAME)} \\-\\-version\\fR",
             ".SH DESCRIPTION"]
    for paragraph in paragraphs(top.description or ""):
        lines += [".PP", esc(paragraph)]
    lines += [".SH OPTIONS"] + options_roff(top, options_of(top, with_common=True))
    lines += [".SH VERBS"]
    for verb in verbs_of(top):
        lines += verb_roff(verb)
    lines += [".SH JSON OUTPUT", ".PP",
              "\\fBlist \\-\\-json\\fR and \\fBstatus \\-\\-json\\fR print one JSON document each. "
              "A key's path joins keys with dots; [] stands for a list's items and a capital word for a "
              "name that is data (a package, an architecture, a ring). Keys are added, never changed or "
              "taken away, without a new \\fBformat\\fR."]
    for title, keys in (("list \\-\\-json", documents.LIST_KEYS), ("status \\-\\-json", documents.STATUS_KEYS)):
        lines += [f'.SS "{title}"']
        for path, text in keys:
            lines += [".TP", f"\\fB{esc(path)}\\fR", esc(text)]
    lines += [".SH EXIT STATUS"]
    for status, text in EXIT_STATUS:
        lines += [".TP", f"\\fB{status}\\fR", esc(text)]
    lines += [".SH ENVIRONMENT"]
    for names, text in variables:
        lines += [".TP", ", ".join(f"\\fB{esc(n.strip())}\\fR" for n in names.split(",")), esc(text)]
    if files:
        lines += [".SH FILES"]
        for paragraph in files:
            lines += [".PP", esc(paragraph)]
    lines += [".SH SEE ALSO", esc(SEE_ALSO)]
    return "\n".join(lines) + "\n"


# --- bash completion ------------------------------------------------------------

def completion_context(verb_name: str, parser: argparse.ArgumentParser) -> list[str]:
    subverbs = list(subparsers_of(parser))
    options = [s for a in options_of(parser, with_common=True) for s in a.option_strings]
    valued = [a for a in options_of(parser, with_common=True) if takes_value(a)]
    dirs = [s for a in valued if a.metavar in DIR_METAVARS for s in a.option_strings]
    files = [s for a in valued if a.metavar in FILE_METAVARS for s in a.option_strings]
    others = [s for a in valued if a.metavar not in DIR_METAVARS + FILE_METAVARS for s in a.option_strings]
    files_positional = any(a.metavar in FILE_METAVARS for a in positionals_of(parser))
    return [f'        "{verb_name}")',
            f'            verbs="{" ".join(subverbs)}" options="{" ".join(options)}"',
            f'            dirs="{" ".join(dirs)}" files="{" ".join(files)}"',
            f'            values="{" ".join(others)}" files_positional={"1" if files_positional else ""} ;;']


def completion(top: argparse.ArgumentParser) -> str:
    """A bash function completing verbs, their options, and the files and
    directories options name."""
    valued, flags = set(), set()
    contexts = [("", top)] + [(v.name, v.parser) for v in verbs_of(top)]
    for _, parser in contexts:
        for action in options_of(parser, with_common=True):
            (valued if takes_value(action) else flags).update(action.option_strings)
    if valued & flags:
        raise ValueError(f"options both with and without a value: {' '.join(sorted(valued & flags))}")
    nested = [v.name for v in verbs_of(top) if subparsers_of(v.parser)]
    lines = [f"# bash completion for {NAME}, made from its parser at the package's build.",
             "_quorvella_fleet() {",
             '    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} where="" word i',
             "    local verbs options dirs files values files_positional",
             "    # The verb (and sub-verb) so far, past the options and their values.",
             "    for ((i = 1; i < COMP_CWORD; i++)); do",
             "        word=${COMP_WORDS[i]}",
             "        case $word in",
             f"            {'|'.join(sorted(valued))}) i=$((i + 1)) ;;",
             "            -*) ;;",
             "            *)",
             "                case $where in",
             '                    "") where=$word ;;']
    lines += [f'                    {n}) where="{n} $word" ;;' for n in nested]
    lines += ["                esac ;;",
              "        esac",
              "    done",
              '    case $where in']
    for name, parser in contexts:
        lines += completion_context(name, parser)
    lines += ["        *) return 0 ;;",
              "    esac",
              '    COMPREPLY=()',
              '    if [[ " $dirs " == *" $prev "* ]]; then',
              '        compopt -o filenames 2>/dev/null',
              '        mapfile -t COMPREPLY < <(compgen -d -- "$cur")',
              '    elif [[ " $values " == *" $prev "* ]]; then',
              '        return 0',
              '    elif [[ $cur == -* ]]; then',
              '        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")',
              '    elif [[ " $files " == *" $prev "* || -n $files_positional ]]; then',
              '        compopt -o filenames 2>/dev/null',
              '        mapfile -t COMPREPLY < <(compgen -f -- "$cur")',
              "    else",
              '        mapfile -t COMPREPLY < <(compgen -W "$verbs" -- "$cur")',
              "    fi",
              "    return 0",
              "}",
              f"complete -F _quorvella_fleet {NAME}"]
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    options = argparse.ArgumentParser(prog="python3 -m quorvella_fleet.manual")
    options.add_argument("--version", required=True)
    options.add_argument("--date", required=True, help="the manual's date, YYYY-MM-DD")
    options.add_argument("--man", required=True, metavar="FILE")
    options.add_argument("--completion", required=True, metavar="FILE")
    args = options.parse_args(argv)
    top = cli.build_parser()
    with open(args.man, "w", encoding="utf-8") as f:
        f.write(man_page(top, args.version, args.date))
    with open(args.completion, "w", encoding="utf-8") as f:
        f.write(completion(top))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
