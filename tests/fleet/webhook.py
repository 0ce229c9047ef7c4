"""A webhook for Alertmanager's receivers that notes every alert of every
notification it is sent, a line each: "TIME RECEIVER STATUS ALERTNAME
INSTANCE" (RECEIVER the URL's path, STATUS the alert's own, firing or
resolved, INSTANCE - for an alert of no screen).

    webhook.py PORT LOG"""
import http.server
import json
import sys
import time


def main(port: int, log: str) -> None:
    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            now = time.time()
            with open(log, "a") as f:
                for alert in body["alerts"]:
                    labels = alert["labels"]
                    f.write(f"{now:.1f} {self.path.strip('/') or '-'} {alert['status']} "
                            f"{labels.get('alertname', '-')} {labels.get('instance', '-')}\n")
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Hook).serve_forever()


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
