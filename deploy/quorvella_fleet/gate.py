"""The promotion gate: whether the ring before has run a version long and
well enough, decided from Prometheus' answers, which arrive here as plain
data (the instances each query returned)."""
import json
import re
from dataclasses import dataclass, field

from .errors import Refusal

# What each answer tells against a screen, in the order reasons are given.
TROUBLES = ("dark", "silent", "crash-looping", "piling-up", "agent-not-running")
ALERTS = {
    "crash-looping": "QuorvellaPlayerCrashLoop",
    "piling-up": "QuorvellaPlayersPilingUp",
    "agent-not-running": "QuorvellaAgentNotRunning",
}
DURATION = re.compile(r"([0-9]+)([smhd])")
UNIT_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


@dataclass
class Query:
    kind: str
    promql: str
    at: int  # seconds since the epoch


@dataclass
class Verdict:
    passed: bool
    total: int
    held: list[tuple[str, str]] = field(default_factory=list)  # (instance, why)
    summary: str = ""


def seconds_of(duration: str) -> int:
    match = DURATION.fullmatch(duration)
    if not match:
        raise Refusal(f"'{duration}' is not a duration: a number and s, m, h or d (24h)")
    return int(match.group(1)) * UNIT_SECONDS[match.group(2)]


def share_of(text: str) -> int:
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= int(text) <= 100:
        raise Refusal(f"--share {text} is not a percentage from 1 to 100")
    return int(text)


def queries(ring: str, version: str, soak: int, now: int) -> list[Query]:
    """What the gate asks, each a query at a time."""
    sel = f'ring="{ring}"'
    window = f"[{soak}s]"
    asked = [
        Query("inventory", f"quorvella:inventory_screen:info{{{sel}}}", now),
        Query("started", f'quorvella:screen_agent_version{{{sel},version="{version}"}}', now - soak),
        Query("running", f'quorvella:screen_agent_version{{{sel},version="{version}"}}', now),
        Query("other", f'count_over_time(quorvella:screen_agent_version{{{sel},version!="{version}"}}{window})', now),
        Query("dark", f"max_over_time(quorvella:screen_dark{{{sel}}}{window}) > 0", now),
        Query("silent", f"max_over_time(quorvella:screen_silent{{{sel}}}{window}) > 0", now),
    ]
    for kind, alert in ALERTS.items():
        asked.append(Query(kind, f'max_over_time(ALERTS{{{sel},alertstate="firing",alertname="{alert}"}}{window})', now))
    return asked


def instances_of(answer: str, where: str) -> list[str]:
    """The instances of an answer to an instant query, in its order. An
    answer that is not a whole success is refused, never read as none."""
    try:
        parsed = json.loads(answer)
    except ValueError:
        raise Refusal(f"Prometheus at {where} answered with something that is not JSON ({_clip(answer)})") from None
    if not isinstance(parsed, dict) or parsed.get("status") != "success":
        why = parsed.get("error", _clip(answer)) if isinstance(parsed, dict) else _clip(answer)
        raise Refusal(f"Prometheus at {where} did not answer the query: {why}")
    data = parsed.get("data")
    result = data.get("result") if isinstance(data, dict) else None
    if not isinstance(result, list) or not all(isinstance(s, dict) and isinstance(s.get("metric"), dict) for s in result):
        raise Refusal(f"Prometheus at {where} answered without a list of series ({_clip(answer)})")
    found = []
    for series in result:
        instance = series["metric"].get("instance")
        if isinstance(instance, str) and instance and instance not in found:
            found.append(instance)
    return found


def _clip(text: str) -> str:
    flat = " ".join(text.split())
    return (flat[:120] + "...") if len(flat) > 120 else (flat or "an empty answer")


def verdict(answers: dict[str, list[str]], ring: str, version: str, soak: str, share: int) -> Verdict:
    """Each screen of the ring's inventory is ready when it runs the version
    now, ran it from the start of the soak, ran no other, and had none of
    the troubles; the gate passes when the share of them is."""
    screens = answers.get("inventory", [])
    held = []
    for screen in screens:
        why = []
        if screen not in answers.get("running", []):
            why.append(f"not running {version} now")
        elif screen not in answers.get("started", []):
            why.append(f"not on {version} since {soak} ago")
        if screen in answers.get("other", []):
            why.append("ran another version in the soak")
        why += [f"{trouble} in the soak" for trouble in TROUBLES if screen in answers.get(trouble, [])]
        if why:
            held.append((screen, ", ".join(why)))
    total = len(screens)
    ready = total - len(held)
    needed = (total * share + 99) // 100
    if total == 0:
        return Verdict(False, 0, held, f"Prometheus has no screen of {ring} in its inventory (quorvella:inventory_screen:info)")
    if ready >= needed:
        return Verdict(True, total, held, f"{ready} of {total} {ring} screens ran {version} for {soak}, healthy (needs {share}%)")
    return Verdict(False, total, held, f"{len(held)} of {total} {ring} screens are not ready (needs {share}% of them to have run {version} for {soak}, healthy)")


def values_by(answer: str, where: str, label: str) -> dict[str, int]:
    """LABEL -> value of an answer of counts (count by (LABEL) (...))."""
    instances_of(answer, where)  # refuses what is not a whole success
    counts = {}
    for series in json.loads(answer)["data"]["result"]:
        key = series["metric"].get(label)
        value = series.get("value")
        if isinstance(key, str) and isinstance(value, list) and len(value) == 2:
            try:
                counts[key] = int(float(value[1]))
            except (TypeError, ValueError):
                raise Refusal(f"Prometheus at {where} answered a count that is no number: {value[1]}") from None
    return counts
