"""Why a signing key cannot sign, from what gpg answered: its key listing
(--with-colons), the status lines and the words of a trial signature.
gpg's own words for most of these are "Unusable secret key", which says
nothing an operator can act on."""
import time

# gpg-error codes (the low 16 bits of a FAILURE status) meaning a
# passphrase was wanted and nobody could give it.
PASSPHRASE_CODES = {11, 85, 99, 177, 198}  # bad passphrase, no pinentry, cancelled, none given, fully cancelled

ADVICE = "name another with --key (and its GNUPGHOME)"


def day(seconds: str) -> str:
    try:
        return time.strftime("%Y-%m-%d", time.gmtime(int(seconds)))
    except ValueError:
        return "an unknown day"


def listing_problem(key: str, listing: str) -> str:
    """From --list-secret-keys --with-colons: expired, revoked, or no
    capability to sign, of the key or of every signing subkey."""
    records = [line.split(":") for line in listing.splitlines()]
    primary = next((r for r in records if r[0] == "sec" and len(r) > 11), None)
    if primary is None:
        return ""
    if primary[1] == "e":
        return f"the key {key} expired on {day(primary[6])}: extend it (gpg --quick-set-expire {key} 2y), or {ADVICE}"
    if primary[1] == "r":
        return f"the key {key} is revoked: {ADVICE}"
    if "S" in primary[11]:
        return ""
    signing = [r for r in records if r[0] == "ssb" and len(r) > 11 and "s" in r[11]]
    if any(r[1] == "e" for r in signing):
        expired = max(r[6] for r in signing if r[1] == "e")
        return (f"the signing subkey of {key} expired on {day(expired)}: extend it "
                f"(gpg --quick-set-expire {key} 2y '*'), or {ADVICE}")
    if any(r[1] == "r" for r in signing):
        return f"the signing subkey of {key} is revoked: {ADVICE}"
    return f"the key {key} has no part that may sign (its capabilities: {primary[11] or 'none'}): {ADVICE}"


def signing_problem(key: str, status: str, stderr: str) -> str:
    """From a trial signature's status lines and stderr: "" when it signed."""
    failure = ""
    for line in status.splitlines():
        parts = line.split()
        if parts[:2] == ["[GNUPG:]", "FAILURE"] and len(parts) >= 4:
            failure = parts[3]
        elif parts[:2] == ["[GNUPG:]", "SIG_CREATED"]:
            return ""
    said = [line.strip() for line in stderr.splitlines() if line.strip()]
    words = said[-1].removeprefix("gpg: ") if said else "no reason given"
    if failure.isdigit() and int(failure) & 0xFFFF in PASSPHRASE_CODES:
        return (f"the key {key} cannot sign unattended: it wants a passphrase (gpg: {words}); unlock it in "
                "gpg-agent (gpg-preset-passphrase) or use a signing key without one")
    return f"the key {key} cannot sign (gpg: {words}): restore its secret part from the backup, or {ADVICE}"
