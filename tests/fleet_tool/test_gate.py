import json

import pytest

from quorvella_fleet import gate
from quorvella_fleet.errors import Refusal

CANARY = ["s1", "s2", "s3", "s4"]


def answers(**extra):
    base = {"inventory": CANARY, "running": ["s1", "s2", "s4"], "started": ["s1", "s2", "s4"]}
    base.update(extra)
    return base


@pytest.mark.parametrize("given, share, passed, held", [
    # every screen ready
    (answers(running=CANARY, started=CANARY), 100, True, []),
    # the fleet history of the repository's Prometheus case
    (answers(other=["s3"], dark=["s2"], **{"crash-looping": ["s4"]}), 100, False,
     [("s2", "dark in the soak"), ("s3", "not running 1.1 now, ran another version in the soak"),
      ("s4", "crash-looping in the soak")]),
    # a quarter is enough for --share 25, the rest tolerated
    (answers(other=["s3"], dark=["s2"], **{"crash-looping": ["s4"]}), 25, True,
     [("s2", "dark in the soak"), ("s3", "not running 1.1 now, ran another version in the soak"),
      ("s4", "crash-looping in the soak")]),
    # upgraded within the soak: running now, not at its start
    (answers(running=CANARY, started=["s1", "s2", "s3"]), 100, False, [("s4", "not on 1.1 since 1h ago")]),
    # a screen outside the inventory counts for nothing
    (answers(running=CANARY, started=CANARY, dark=["x9"]), 100, True, []),
    # several troubles, in one reason
    (answers(running=CANARY, started=CANARY, silent=["s1"], **{"piling-up": ["s1"], "agent-not-running": ["s1"]}),
     75, True, [("s1", "silent in the soak, piling-up in the soak, agent-not-running in the soak")]),
    # 3 of 4 is 75%: one under the share refuses
    (answers(running=CANARY, started=CANARY, dark=["s1"]), 76, False, [("s1", "dark in the soak")]),
])
def test_verdict(given, share, passed, held):
    verdict = gate.verdict(given, "canary", "1.1", "1h", share)
    assert (verdict.passed, verdict.held) == (passed, held)
    assert verdict.total == 4


def test_an_empty_inventory_never_passes():
    verdict = gate.verdict({"inventory": [], "running": ["s1"]}, "canary", "1.1", "1h", 1)
    assert not verdict.passed
    assert "no screen of canary in its inventory" in verdict.summary


def success(*instances):
    return json.dumps({"status": "success", "data": {"resultType": "vector", "result": [
        {"metric": {"instance": i, "ring": "canary"}, "value": [1, "1"]} for i in instances]}})


@pytest.mark.parametrize("answer, found", [
    (success("s1", "s2"), ["s1", "s2"]),
    (success(), []),
    (success("s1", "s1"), ["s1"]),
])
def test_instances_of_a_whole_answer(answer, found):
    assert gate.instances_of(answer, "http://p") == found


# An answer that is not a whole success is refused in one line, never read
# as a ring with no screens (which would let a gate of --share pass or name
# nobody).
@pytest.mark.parametrize("answer, words", [
    ("", "not JSON (an empty answer)"),
    ('{"status": "succ', "not JSON"),
    ("<html>\nproxy error\n</html>", "not JSON"),
    ('{"status": "error", "error": "parse error at char 3"}', "did not answer the query: parse error at char 3"),
    ('{"status": "success"}', "without a list of series"),
    ('{"status": "success", "data": {"result": null}}', "without a list of series"),
    ('{"status": "success", "data": {"result": [1]}}', "without a list of series"),
    ("[]", "did not answer the query"),
])
def test_instances_of_refuses_a_partial_answer(answer, words):
    with pytest.raises(Refusal) as refused:
        gate.instances_of(answer, "http://p")
    assert words in str(refused.value)
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("text, seconds", [("90s", 90), ("90m", 5400), ("24h", 86400), ("3d", 259200)])
def test_seconds_of(text, seconds):
    assert gate.seconds_of(text) == seconds


@pytest.mark.parametrize("text", ["", "24", "1h30m", "-1h", "h", "1w", "--soak"])
def test_seconds_of_refuses(text):
    with pytest.raises(Refusal):
        gate.seconds_of(text)


@pytest.mark.parametrize("text, ok", [("1", True), ("100", True), ("0", False), ("101", False), ("50%", False), ("", False)])
def test_share_of(text, ok):
    if ok:
        assert gate.share_of(text) == int(text)
    else:
        with pytest.raises(Refusal):
            gate.share_of(text)


def test_queries_ask_the_ring_before_over_the_soak():
    asked = {q.kind: q for q in gate.queries("canary", "1.1", 3600, 10000)}
    assert asked["started"].at == 10000 - 3600
    assert asked["running"].at == 10000
    assert 'version!="1.1"' in asked["other"].promql and "[3600s]" in asked["other"].promql
    assert all('ring="canary"' in q.promql for q in asked.values())
    assert set(asked) == {"inventory", "started", "running", "other", *gate.TROUBLES}


def test_values_by_counts_a_label():
    answer = json.dumps({"status": "success", "data": {"result": [
        {"metric": {"ring": "canary"}, "value": [1, "4"]}, {"metric": {"ring": "stable"}, "value": [1, "40"]}]}})
    assert gate.values_by(answer, "p", "ring") == {"canary": 4, "stable": 40}
    with pytest.raises(Refusal):
        gate.values_by('{"status": "success", "data": {}}', "p", "ring")
