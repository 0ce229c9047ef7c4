import os

import pytest

from quorvella_fleet import signing, system
from quorvella_fleet.errors import Refusal

KEY = "08DE6037285CEAED4D77E02885A5ECFC03D3696E"


def listing(sec, *ssb):
    return "\n".join([sec, f"fpr:::::::::{KEY}:", "uid:u::::1797591257::X::k <k@quorvella.invalid>::::::::::0:"]
                     + list(ssb)) + "\n"


# gpg --with-colons --list-secret-keys, as gpg 2.2 writes it for each kind
# of key (gpg itself says "Unusable secret key" to all but the first).
@pytest.mark.parametrize("text, words", [
    (listing("sec:u:255:22:85A5ECFC03D3696E:1797591257:::u:::scSC:::+::ed25519:::0:"), ""),
    (listing("sec:e:255:22:85A5ECFC03D3696E:1797591257:1797591258::u:::sc:::+::ed25519:::0:"),
     f"the key {KEY} expired on 2026-12-18: extend it (gpg --quick-set-expire {KEY} 2y)"),
    (listing("sec:r:255:22:6E38A231C61D92FB:1797591257:::-:::sc:::+::ed25519:::0:"), f"the key {KEY} is revoked"),
    (listing("sec:u:255:22:59EBA67DE407E734:1797591267:::u:::cC:::+::ed25519:::0:"),
     f"the key {KEY} has no part that may sign (its capabilities: cC)"),
    (listing("sec:u:255:22:369FB9DDE70F2764:1797591500:::u:::cC:::+::ed25519:::0:",
             "ssb:e:255:22:AAA409FCAACDD99C:1797591500:1797591501:::::s:::+::ed25519::"),
     f"the signing subkey of {KEY} expired on 2026-12-18"),
    (listing("sec:u:255:22:369FB9DDE70F2764:1797591500:::u:::cC:::+::ed25519:::0:",
             "ssb:r:255:22:AAA409FCAACDD99C:1797591500::::::s:::+::ed25519::"),
     f"the signing subkey of {KEY} is revoked"),
    # a signing subkey that works
    (listing("sec:u:255:22:369FB9DDE70F2764:1797591500:::u:::scSC:::+::ed25519:::0:",
             "ssb:u:255:22:AAA409FCAACDD99C:1797591500::::::s:::+::ed25519::"), ""),
    ("", ""),
])
def test_what_the_listing_says(text, words):
    problem = signing.listing_problem(KEY, text)
    assert (words in problem and problem) if words else problem == ""


@pytest.mark.parametrize("status, stderr, words", [
    ("[GNUPG:] KEY_CONSIDERED X 2\n[GNUPG:] BEGIN_SIGNING H8\n[GNUPG:] FAILURE sign 67108949\n",
     "gpg: signing failed: No pinentry\ngpg: signing failed: No pinentry\n",
     f"the key {KEY} cannot sign unattended: it wants a passphrase (gpg: signing failed: No pinentry)"),
    ("[GNUPG:] FAILURE sign 67108875\n", "gpg: signing failed: Bad passphrase\n", "it wants a passphrase"),
    # a damaged secret part: gpg's own words, not a guess at a passphrase
    ("[GNUPG:] BEGIN_SIGNING H8\n[GNUPG:] FAILURE sign 16777419\n",
     "gpg: signing failed: Unmatched parentheses in S-expression\n",
     f"the key {KEY} cannot sign (gpg: signing failed: Unmatched parentheses in S-expression)"),
    ("[GNUPG:] INV_SGNR 9 X\n[GNUPG:] FAILURE sign 54\n", "gpg: signing failed: Unusable secret key\n",
     "cannot sign (gpg: signing failed: Unusable secret key)"),
    ("", "", "cannot sign (gpg: no reason given)"),
    ("[GNUPG:] SIG_CREATED D 22 8 00 1797591257 X\n", "", ""),
])
def test_what_a_trial_signature_says(status, stderr, words):
    problem = signing.signing_problem(KEY, status, stderr)
    assert (words in problem and problem) if words else problem == ""
    assert "passphrase" not in problem or "wants a passphrase" in words


def test_a_failed_trial_signature_removes_nothing_of_the_hosts(tmp_path, monkeypatch):
    """gpg removes its output file when signing fails: the trial must not
    name a file of the host's (as root, /dev/null went with it)."""
    host_file = tmp_path / "host-file"
    host_file.write_text("kept\n")
    outputs = tmp_path / "outputs"
    fake = tmp_path / "bin" / "gpg"
    fake.parent.mkdir()
    fake.write_text(f"""#!/bin/sh
case " $* " in
*" --list-secret-keys "*) echo "sec:u:255:22:{KEY[-16:]}:1700000000::::::scESC:::+:::23::0:"; exit 0 ;;
esac
while [ $# -gt 0 ]; do
    if [ "$1" = --output ]; then echo "$2" >>"{outputs}"; rm -f "$2"; fi
    shift
done
echo "[GNUPG:] FAILURE sign 67108949"
echo "gpg: signing failed: No pinentry" >&2
exit 2
""")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake.parent}:{os.environ['PATH']}")
    # Where a trial that wrote to the null device would write.
    monkeypatch.setattr(os, "devnull", str(host_file))
    with pytest.raises(Refusal, match="wants a passphrase"):
        system.check_key(KEY)
    assert host_file.read_text() == "kept\n"
    named = outputs.read_text().split()
    assert len(named) == 1 and not os.path.lexists(os.path.dirname(named[0]))
