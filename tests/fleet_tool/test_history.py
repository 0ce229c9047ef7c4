import pytest

from quorvella_fleet import history, verbs
from quorvella_fleet.errors import Refusal


def entries(*changes):
    return history.parse("\n".join(f"2026-12-0{n % 9 + 1}T00:00:00Z {c}" for n, c in enumerate(changes)))


@pytest.mark.parametrize("changes, current, target", [
    (["canary 1.1.0 publish", "canary 1.2.0 publish"], "1.2.0", "1.1.0"),
    # the second rollback goes further back, never forward to 1.2.0
    (["canary 1.0.0 publish", "canary 1.1.0 publish", "canary 1.2.0 publish", "canary 1.1.0 rollback"], "1.1.0", "1.0.0"),
    # a release published after a rollback: back to where the rollback went
    (["canary 1.0.0 publish", "canary 1.1.0 publish", "canary 1.0.0 rollback", "canary 1.2.0 publish"], "1.2.0", "1.0.0"),
    # another ring's history is not this one's
    (["canary 1.0.0 publish", "stable 0.9.0 found", "canary 1.1.0 publish", "stable 1.0.0 promote"], "1.1.0", "1.0.0"),
    # found, from before the history was kept, counts as held
    (["canary 0.9.0 found", "canary 1.0.0 publish"], "1.0.0", "0.9.0"),
    # the ring changed outside the tool: the last noted version is before
    (["canary 1.0.0 publish"], "1.5.0", "1.0.0"),
])
def test_rollback_walks_back(changes, current, target):
    assert history.rollback_target(entries(*changes), "canary", current) == target


@pytest.mark.parametrize("changes, current", [
    # rolled back as far as it goes: a second rollback refuses
    (["canary 1.1.0 publish", "canary 1.2.0 publish", "canary 1.1.0 rollback"], "1.1.0"),
    (["canary 1.1.0 publish"], "1.1.0"),
    ([], "1.1.0"),
    (["stable 1.0.0 promote", "stable 1.1.0 promote"], "1.1.0"),
])
def test_rollback_refuses_with_nothing_before(changes, current):
    with pytest.raises(Refusal) as refused:
        history.rollback_target(entries(*changes), "canary", current)
    assert "canary has no version before 1.1.0" in str(refused.value)


def test_a_second_rollback_never_redeploys_what_the_first_left():
    log = entries("canary 1.1.0 publish", "canary 1.2.0 publish")
    first = history.rollback_target(log, "canary", "1.2.0")
    log.append(history.Entry("t", "canary", first, "rollback"))
    with pytest.raises(Refusal):
        history.rollback_target(log, "canary", first)


def test_a_named_version_may_be_any_the_ring_held():
    log = entries("canary 1.1.0 publish", "canary 1.2.0 publish", "canary 1.1.0 rollback")
    assert history.rollback_target(log, "canary", "1.1.0", "1.2.0") == "1.2.0"
    with pytest.raises(Refusal) as refused:
        history.rollback_target(log, "canary", "1.1.0", "0.9")
    assert "canary never held 0.9 (held: 1.1.0 1.2.0)" in str(refused.value)


@pytest.mark.parametrize("changes, version, needed", [
    ([], "1.0", True),
    (["canary 1.0 publish"], "1.0", False),
    (["canary 1.0 publish", "stable 1.1 promote"], "1.1", True),
    (["canary 1.0 publish"], "", False),
])
def test_needs_entry(changes, version, needed):
    assert history.needs_entry(entries(*changes), "canary", version) == needed


def test_an_overridden_promotion_keeps_its_reason():
    (entry,) = history.parse("2026-12-15T10:00:00Z stable 1.2.1 promote (overridden: fixes the outage)\n")
    assert (entry.version, entry.how) == ("1.2.1", "promote (overridden: fixes the outage)")
    assert entry.line() == "2026-12-15T10:00:00Z stable 1.2.1 promote (overridden: fixes the outage)"


# promote refuses a reason its history line could not hold (a peer would
# refuse the history, and list would print a forged line).
@pytest.mark.parametrize("reason, taken", [
    ("canary watched by hand", True),
    ("café ok — 2 screens off", True),
    ("watched\n2026-01-01T00:00:00Z stable 0.1 publish", False),
    ("watched\r", False),
    ("tab\there", False),
    ("c1 \x85 next line", False),
    ("   ", False),
])
def test_an_override_reason_is_one_line(reason, taken):
    assert history.is_reason(reason) is taken
    if taken:
        return
    with pytest.raises(Refusal, match="--override"):
        verbs.promote(None, "1.2", "", "24h", "100", reason)
