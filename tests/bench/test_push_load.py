"""bench/push_load.py run against stand-in servers on the loopback: HTTPS
servers of this file's that note every write (its user, its connection, its
body) and answer it. The generator is run as the bench runs it, as a
program; its figures are checked against what the servers saw."""
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PUSH_LOAD = os.path.join(HERE, "..", "..", "bench", "push_load.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import push_load  # noqa: E402

# Screen i writes at 60 * i / SCREENS s into the minute: of 120 screens,
# the first 4 write within 2 s, once each, and the rest not at all.
SCREENS, SECONDS, WRITING = 120, 2, 4


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A CA, and a certificate of it for 127.0.0.1."""
    d = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=push_load test CA",
            "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(d / "server.key"),
            "-out", str(d / "server.csr"))
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.crt"), "-CAkey", str(d / "ca.key"),
            "-CAcreateserial", "-days", "1", "-extfile", str(d / "ext"), "-out", str(d / "server.crt"))
    (d / "password").write_text("secret\n")
    return d


class Server:
    """A server of keep-alive HTTPS connections answering every POST with
    STATUS; writes holds (connection number, user, body) of each."""

    def __init__(self, tls, status):
        self.status = status
        self.writes = []
        self.lock = threading.Lock()
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(tls / "server.crt", tls / "server.key")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://127.0.0.1:{self.listener.getsockname()[1]}/api/v1/write"
        self.connections = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self.serve, args=(raw, number), daemon=True).start()

    def serve(self, raw, number):
        try:
            with self.context.wrap_socket(raw, server_side=True) as conn, conn.makefile("rb") as f:
                while True:
                    head = f.readline()
                    if not head:
                        return
                    headers = {}
                    while (line := f.readline()) not in (b"\r\n", b""):
                        name, value = line.decode().split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                    body = f.read(int(headers["content-length"]))
                    user = base64.b64decode(headers["authorization"].split()[1]).decode().split(":")[0]
                    with self.lock:
                        self.writes.append((number, user, body))
                    conn.sendall(f"HTTP/1.1 {self.status} X\r\nContent-Length: 0\r\n\r\n".encode())
        except (OSError, ssl.SSLError):
            return

    def close(self):
        self.listener.close()


def generate(tls, *urls):
    out = subprocess.run([sys.executable, PUSH_LOAD, "run", *urls, str(tls / "ca.crt"), str(tls / "password"),
                          str(SCREENS), str(SECONDS)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_one_url_keeps_its_line_and_its_json(tls):
    server = Server(tls, 204)
    try:
        lines = generate(tls, server.url)
    finally:
        server.close()
    assert len(lines) == 2
    summary = json.loads(lines[1])
    assert set(summary) == {"screens", "seconds", "writes_due", "statuses", "taken", "connections", "latency_ms",
                            "late_s_max"}
    assert (summary["writes_due"], summary["statuses"], summary["taken"], summary["connections"]) == \
        (WRITING, {"204": WRITING}, WRITING, WRITING)
    assert lines[0] == push_load.line(summary)
    assert sorted(user for _, user, _ in server.writes) == [f"load-{i:05d}" for i in range(WRITING)]


def test_a_pair_gets_each_batch_on_both_each_over_its_own_connection(tls):
    a, b = Server(tls, 204), Server(tls, 204)
    try:
        lines = generate(tls, a.url, b.url)
    finally:
        a.close()
        b.close()
    assert len(lines) == 4
    figures = json.loads(lines[3])
    summaries = figures["servers"]
    assert [s["url"] for s in summaries] == [a.url, b.url]
    for server, summary, text in zip((a, b), summaries, lines):
        assert (summary["writes_due"], summary["statuses"], summary["connections"]) == \
            (WRITING, {"204": WRITING}, WRITING)
        assert text == f"{server.url.split('/')[2]}: {push_load.line({k: v for k, v in summary.items() if k != 'url'})}"
        # One connection of each screen's own on each server.
        assert len({number for number, _, _ in server.writes}) == WRITING
        assert len({(number, user) for number, user, _ in server.writes}) == WRITING
    assert lines[2] == f"generator: at most {figures['generator']['late_s_max']} s behind schedule, " \
        f"{figures['generator']['cpu_s']} s of CPU"
    assert figures["generator"]["late_s_max"] == summaries[0]["late_s_max"] == summaries[1]["late_s_max"]
    # The same batch, its samples' stamps and all, on both.
    assert sorted((user, body) for _, user, body in a.writes) == sorted((user, body) for _, user, body in b.writes)


def test_a_server_of_the_pair_refusing_leaves_the_other_s_figures_whole(tls):
    a, b = Server(tls, 204), Server(tls, 500)
    gone = socket.create_server(("127.0.0.1", 0))
    # Nothing accepts on it once closed: every connection is refused.
    down = f"https://127.0.0.1:{gone.getsockname()[1]}/api/v1/write"
    gone.close()
    try:
        summaries = json.loads(generate(tls, a.url, b.url, down)[-1])["servers"]
    finally:
        a.close()
        b.close()
    assert [(s["statuses"], s["taken"]) for s in summaries] == \
        [({"204": WRITING}, WRITING), ({"500": WRITING}, 0), ({"failed": WRITING}, 0)]
    assert summaries[2]["connections"] == 0


@pytest.mark.parametrize("args, expected", [
    (["https://a/w", "ca", "pw", "10", "60"], (["https://a/w"], "ca", "pw", 10, 60.0, 0)),
    (["https://a/w", "https://b/w", "ca", "pw", "10", "60", "5"], (["https://a/w", "https://b/w"], "ca", "pw", 10,
                                                                   60.0, 5)),
    (["ca", "pw", "10", "60"], None),  # no URL
    (["https://a/w", "ca", "pw", "10"], None),  # no SECONDS
    (["https://a/w", "ca", "pw", "ten", "60"], None),
    (["https://a/w", "ca", "pw", "0", "60"], None),
    (["https://a/w", "ca", "pw", "10", "60", "1", "2"], None),
])
def test_run_arguments(args, expected):
    assert push_load.run_arguments(list(args)) == expected
