"""A webhook for Alertmanager's receivers that notes every alert of every
notification it is sent, a line each: "TIME RECEIVER STATUS ALERTNAME
INSTANCE SENDER" (RECEIVER the URL's path, STATUS the alert's own, firing
or resolved, INSTANCE - for an alert of no screen, SENDER the host of the
externalURL the sending Alertmanager puts in its notification: a pair's
two say which of them paged; - when the notification names none).

    webhook.py PORT LOG"""
import http.server
import json
import sys
import time
import urllib.parse


def sender_of(body: dict) -> str:
    """The host of the notification's externalURL, or -. Every Alertmanager
    of a test posts from this host's loopback, so the address a POST comes
    from cannot tell them apart; the URL each gives itself can."""
    host = urllib.parse.urlsplit(str(body.get("externalURL", ""))).hostname
    return host if host and host.isprintable() and " " not in host else "-"


def main(port: int, log: str) -> None:
    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            now = time.time()
            sender = sender_of(body)
            with open(log, "a") as f:
                for alert in body["alerts"]:
                    labels = alert["labels"]
                    f.write(f"{now:.1f} {self.path.strip('/') or '-'} {alert['status']} "
                            f"{labels.get('alertname', '-')} {labels.get('instance', '-')} {sender}\n")
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Hook).serve_forever()


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
