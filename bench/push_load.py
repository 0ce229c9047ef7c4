#!/usr/bin/env python3
"""Pushing screens, many at once, for the figures of how many a server
carries: each screen has its own credentials and its own HTTPS connection,
kept open as a screen's vmagent keeps it, and writes once a minute the
series a screen pushes (up, and the agent's and the player's process
counts and start times: 5 series, one sample each), at an offset of its
own within the minute.

  push_load.py credentials N FILE PASSWORD-FILE
      N screens' lines (load-00000 ...) of the password file nginx checks,
      all with one password (written to PASSWORD-FILE) hashed once: nginx
      hashes what a screen sends on every write whatever the salt, so the
      cost of a check is the same as with a password each
  push_load.py run URL [URL...] CA PASSWORD-FILE SCREENS SECONDS [FIRST]
      SCREENS screens (load-FIRST ...) writing to URL for SECONDS, the
      server's certificate checked against CA; then one line of what
      came of it, and the same as JSON on the line after. With more than
      one URL, a pair of servers as a screen pushes to it (join-screen
      --push twice): each screen writes each batch to every URL, over a
      kept connection to each, at once; then one line for each URL (its
      address first), one of the generator's own (how late its writes
      left, and its CPU), and all of it as JSON on the last line:
      {"servers": the URLs' summaries, each with its "url", "generator":
      {"late_s_max", "cpu_s"}}

What a write came to: its status (204 is taken), failed (no answer: the
connection refused, reset or timed out after 30 s), its time from the
request's first byte to the answer's last; and how late the writes left
against their schedule, which says whether this process kept up (its
figures are the server's only while it did)."""
import asyncio
import base64
import json
import os
import resource
import ssl
import struct
import subprocess
import sys
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet"))
from remote_write import field, snappy_literal, varint  # noqa: E402

TIMEOUT = 30


def screen_name(n: int) -> str:
    return f"load-{n:05d}"


def write_request(now_ms: int) -> bytes:
    """The 5 series of one screen's scrape, as the receiver takes them."""
    series = [[("__name__", "up")]]
    for group in ("quorvellaagent", "quorvellaplayer"):
        for name in ("namedprocess_namegroup_num_procs", "namedprocess_namegroup_oldest_start_time_seconds"):
            series.append([("__name__", name), ("groupname", group)])
    body = b""
    for labels in series:
        encoded = b"".join(field(1, field(1, k.encode()) + field(2, v.encode())) for k, v in sorted(labels))
        sample = b"\x09" + struct.pack("<d", 1.0) + b"\x10" + varint(now_ms)
        body += field(1, encoded + field(2, sample))
    return snappy_literal(body)


def percentile(values: list[float], p: float) -> float:
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


class Tally:
    def __init__(self):
        self.due = 0
        self.statuses: dict[str, int] = {}
        self.latencies: list[float] = []
        self.connects = 0

    def count(self, status: str, seconds: float) -> None:
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if status != "failed":
            self.latencies.append(seconds)

    def summary(self, screens: int, seconds: float, late: float) -> dict:
        return {"screens": screens, "seconds": seconds, "writes_due": self.due,
                "statuses": dict(sorted(self.statuses.items())),
                "taken": self.statuses.get("204", 0),
                "connections": self.connects,
                "latency_ms": {"p50": round(percentile(self.latencies, 0.5) * 1000, 1),
                               "p99": round(percentile(self.latencies, 0.99) * 1000, 1),
                               "max": round(max(self.latencies, default=0) * 1000, 1)},
                "late_s_max": round(late, 2)}


async def read_answer(reader: asyncio.StreamReader) -> str:
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1]
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    if length:
        await reader.readexactly(length)
    return status


class Schedule:
    """How late the writes left, the generator's own figure."""

    def __init__(self):
        self.late = 0.0


class Link:
    """One screen's kept connection to one server, and what came of its
    writes there."""

    def __init__(self, url, tally: Tally):
        self.url = url
        self.port = url.port or 443
        self.tally = tally
        self.reader = None
        self.writer = None

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


async def send(link: Link, context: ssl.SSLContext, auth: str, body: bytes) -> None:
    url = link.url
    request = (f"POST {url.path} HTTP/1.1\r\nHost: {url.hostname}\r\nAuthorization: Basic {auth}\r\n"
               "Content-Type: application/x-protobuf\r\nContent-Encoding: snappy\r\n"
               f"X-Prometheus-Remote-Write-Version: 0.1.0\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    began = time.monotonic()
    status = "failed"
    for attempt in (1, 2):  # once more on a fresh connection: the server may have closed an idle one
        try:
            if link.writer is None:
                link.reader, link.writer = await asyncio.wait_for(
                    asyncio.open_connection(url.hostname, link.port, ssl=context), TIMEOUT)
                link.tally.connects += 1
            link.writer.write(request)
            await link.writer.drain()
            status = await asyncio.wait_for(read_answer(link.reader), TIMEOUT)
            break
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError, IndexError,
                ValueError):
            link.close()
            status = "failed"
    link.tally.count(status, time.monotonic() - began)


async def screen(n: int, links: list[Link], context: ssl.SSLContext, password: str, start: float, offset: float,
                 end: float, schedule: Schedule) -> None:
    auth = base64.b64encode(f"{screen_name(n)}:{password}".encode()).decode()
    due = start + offset
    while due < end:
        for link in links:
            link.tally.due += 1
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        schedule.late = max(schedule.late, time.monotonic() - due)
        # One batch, the same samples to every server, each over its own
        # connection at once. A screen's vmagent keeps a queue for each;
        # here the next batch waits for the slower server, so that one that
        # lags shows in how late the writes leave.
        body = write_request(int(time.time() * 1000))
        await asyncio.gather(*(send(link, context, auth, body) for link in links))
        due += 60
    for link in links:
        link.close()


async def run(url_texts: list[str], ca: str, password: str, screens: int, seconds: float, first: int) -> list[dict]:
    urls = [urlsplit(u) for u in url_texts]
    context = ssl.create_default_context(cafile=ca)
    tallies = [Tally() for _ in urls]
    schedule = Schedule()
    start = time.monotonic() + 1
    end = start + seconds
    await asyncio.gather(*(screen(first + i, [Link(url, tally) for url, tally in zip(urls, tallies)], context,
                                  password, start, 60.0 * i / screens, end, schedule)
                           for i in range(screens)))
    return [tally.summary(screens, seconds, schedule.late) for tally in tallies]


def line(s: dict) -> str:
    statuses = ", ".join(f"{k}: {v}" for k, v in s["statuses"].items())
    return (f"{s['screens']} screens for {s['seconds']:g} s: {s['writes_due']} writes due, {statuses}; "
            f"{s['connections']} connections; latency p50 {s['latency_ms']['p50']} ms, "
            f"p99 {s['latency_ms']['p99']} ms, max {s['latency_ms']['max']} ms; "
            f"at most {s['late_s_max']} s behind schedule")


def credentials(count: int, path: str, password_path: str) -> None:
    password = base64.b32encode(os.urandom(15)).decode().lower()
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                            text=True, check=True).stdout.strip()
    with open(path, "w") as f:
        f.writelines(f"{screen_name(n)}:{hashed}\n" for n in range(count))
    with open(os.open(password_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(password + "\n")


def run_arguments(args: list[str]):
    """run's arguments: the URLs, then CA PASSWORD-FILE SCREENS SECONDS
    [FIRST]; None when they are not that."""
    urls = []
    while args and args[0].startswith(("https://", "http://")):
        urls.append(args.pop(0))
    if not urls or len(args) not in (4, 5):
        return None
    try:
        screens, seconds = int(args[2]), float(args[3])
        first = int(args[4]) if len(args) == 5 else 0
    except ValueError:
        return None
    if screens < 1 or seconds <= 0 or first < 0:
        return None
    return urls, args[0], args[1], screens, seconds, first


def raise_descriptors(needed: int) -> None:
    """As many descriptors as the host allows, and past its hard limit when
    the connections need more and this process may raise it (root)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main() -> int:
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "credentials":
        credentials(int(args[1]), args[2], args[3])
        return 0
    parsed = run_arguments(args[1:]) if args and args[0] == "run" else None
    if parsed:
        urls, ca, password_path, screens, seconds, first = parsed
        # A connection to each URL for each screen, and a few of its own.
        raise_descriptors(screens * len(urls) + 64)
        with open(password_path) as f:
            password = f.read().strip()
        summaries = asyncio.run(run(urls, ca, password, screens, seconds, first))
        if len(urls) == 1:
            print(line(summaries[0]))
            print(json.dumps(summaries[0]))
            return 0
        for url, summary in zip(urls, summaries):
            print(f"{urlsplit(url).netloc}: {line(summary)}")
        usage = resource.getrusage(resource.RUSAGE_SELF)
        generator = {"late_s_max": summaries[0]["late_s_max"], "cpu_s": round(usage.ru_utime + usage.ru_stime, 1)}
        print(f"generator: at most {generator['late_s_max']} s behind schedule, {generator['cpu_s']} s of CPU")
        print(json.dumps({"servers": [{"url": url, **summary} for url, summary in zip(urls, summaries)],
                          "generator": generator}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
