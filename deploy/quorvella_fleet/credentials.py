"""The push credentials: the password file nginx checks, one
"NAME:HASH" line a screen (SHA-512 crypt)."""
from . import names
from .errors import Refusal


def names_in(text: str) -> list[str]:
    return [line.split(":", 1)[0] for line in text.splitlines() if ":" in line]


def with_screen(text: str, name: str, hashed: str) -> str:
    names.check_screen_name(name)
    if name in names_in(text):
        raise Refusal(f"{name} has credentials already: revoke them first (quorvella-fleet screens revoke {name})")
    kept = text if not text or text.endswith("\n") else text + "\n"
    return f"{kept}{name}:{hashed}\n"


def without_screen(text: str, name: str, where: str) -> str:
    names.check_screen_name(name)
    if name not in names_in(text):
        raise Refusal(f"{name} has no credentials in {where} (quorvella-fleet screens list)")
    return "".join(line for line in text.splitlines(True) if line.split(":", 1)[0] != name)
