#!/usr/bin/env python3
"""Drives headless Chromium over the DevTools protocol on a pipe (no port,
no websocket), one step after another:

  wall_browser.py [--size 1600x1000] [--login FILE] [--trust-key SPKI] STEP...
    --login           FILE holds USER:PASSWORD, sent as HTTP basic
                      authentication with every request (the wall behind
                      nginx asks its viewers to log in)
    --trust-key       the base64 SHA-256 of the one server key to accept
                      beside the system's CAs (a test's own CA is not in
                      Chromium's store)
    open URL          load URL in the one tab
    wait JS [SECONDS] until the expression is true in the page (default 60 s)
    dom FILE          the page's DOM as HTML
    eval JS FILE      the expression's value, as JSON
    shot FILE         a PNG of the window
    run COMMAND       a shell command, the page left open meanwhile

Exits 1 at the first step that fails, saying which, with the page's DOM
beside its file when a wait times out. Chromium runs as root with the flags
the closed loopback network needs, in a profile of its own, and ends with
the driver."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, width, height, login=None, trusted_key=None):
        self.profile = tempfile.mkdtemp(prefix="qa-wall-chromium.")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def as_fds_3_and_4():
            # Moved out of the way first: a pipe may already be 3 or 4.
            r = os.dup(to_browser_r)
            w = os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.process = subprocess.Popen(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
             f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
             "--remote-debugging-pipe"]
            + ([f"--ignore-certificate-errors-spki-list={trusted_key}"] if trusted_key else [])
            + ["about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.profile, "chromium.log"), "w"),
            preexec_fn=as_fds_3_and_4, pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.pending = b""
        self.next_id = 0
        self.session = None
        self.size = (width, height)
        self.login = login

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        while True:
            reply = self.receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})

    def receive(self):
        while b"\0" not in self.pending:
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium ended; its log: " + self.log())
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def log(self):
        with open(os.path.join(self.profile, "chromium.log"), errors="replace") as f:
            return f.read()[-2000:]

    def open(self, url):
        if self.session is None:
            target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
            self.session = self.send("Target.attachToTarget",
                                     {"targetId": target["targetId"], "flatten": True},
                                     session=False)["sessionId"]
            self.send("Emulation.setDeviceMetricsOverride",
                      {"width": self.size[0], "height": self.size[1], "deviceScaleFactor": 1,
                       "mobile": False})
            if self.login:
                # Sent before any challenge: the page's own queries are
                # fetches, for which Chromium asks nobody for a password.
                self.send("Network.enable")
                token = base64.b64encode(self.login.encode()).decode()
                self.send("Network.setExtraHTTPHeaders", {"headers": {"Authorization": f"Basic {token}"}})
        self.send("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails'].get('text')} "
                               f"{result['exceptionDetails'].get('exception', {}).get('description', '')}")
        return result["result"].get("value")

    def dom(self):
        return self.evaluate("document.documentElement.outerHTML")

    def screenshot(self):
        return base64.b64decode(self.send("Page.captureScreenshot", {"format": "png"})["data"])

    def close(self):
        try:
            self.send("Browser.close", session=False)
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("wall_browser: no chromium (scripts/install-deps wall)")


def run_steps(browser, steps):
    last_dom = None
    while steps:
        step = steps.pop(0)
        if step == "open":
            browser.open(steps.pop(0))
        elif step == "wait":
            expression = steps.pop(0)
            seconds = float(steps.pop(0)) if steps and steps[0].replace(".", "").isdigit() else 60
            deadline = time.monotonic() + seconds
            while True:
                try:
                    if browser.evaluate(f"Boolean({expression})"):
                        break
                except RuntimeError:
                    pass  # the page is still loading
                if time.monotonic() > deadline:
                    if last_dom:
                        with open(last_dom + ".timeout.html", "w") as f:
                            f.write(browser.dom())
                    raise RuntimeError(f"waited {seconds:g} s for {expression}")
                time.sleep(0.2)
        elif step == "dom":
            last_dom = steps.pop(0)
            with open(last_dom, "w") as f:
                f.write(browser.dom())
        elif step == "eval":
            expression, path = steps.pop(0), steps.pop(0)
            with open(path, "w") as f:
                json.dump(browser.evaluate(expression), f)
        elif step == "shot":
            with open(steps.pop(0), "wb") as f:
                f.write(browser.screenshot())
        elif step == "run":
            command = steps.pop(0)
            if subprocess.call(command, shell=True) != 0:
                raise RuntimeError(f"command failed: {command}")
        else:
            raise RuntimeError(f"unknown step {step}")


def main():
    args = sys.argv[1:]
    width, height, login, trusted_key = 1600, 1000, None, None
    while args[:1] in (["--size"], ["--login"], ["--trust-key"]) and len(args) > 1:
        if args[0] == "--size":
            width, height = (int(n) for n in args[1].split("x"))
        elif args[0] == "--login":
            with open(args[1]) as f:
                login = f.read().strip()
        else:
            trusted_key = args[1]
        args = args[2:]
    browser = Browser(width, height, login, trusted_key)
    try:
        run_steps(browser, args)
    except (RuntimeError, OSError, IndexError) as e:
        print(f"wall_browser: {e}", file=sys.stderr)
        return 1
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
