"""A small client of the Chrome DevTools protocol: starts Debian's headless Chromium with a
private profile, opens one page and evaluates JavaScript in it, takes screenshots and reads the
accessibility tree. Needs Debian's python3-websocket (run with /usr/bin/python3)."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket


class BrowserError(Exception):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Session:
    """What both browsers' clients share: a browser process with a private profile, one JSON
    request at a time over a WebSocket, and waiting for the page. A subclass starts the browser
    (__enter__), names an answer's error (error_of) and evaluates JavaScript (js)."""

    def __init__(self, width, height, scale, prefix):
        self.width, self.height, self.scale = width, height, scale
        self.profile = tempfile.mkdtemp(prefix=prefix)
        self.process = None
        self.socket = None
        self.next_id = 0

    def close_session(self):
        """What the protocol asks before its socket closes (nothing by default)."""

    def __exit__(self, *exc):
        if self.socket:
            try:
                self.close_session()
            except Exception:  # the browser may be gone already
                pass
            self.socket.close()
        if self.process:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        self.socket.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == ident:
                error = self.error_of(message)
                if error:
                    raise BrowserError("%s: %s" % (method, error))
                return message.get("result", {})

    def wait_for(self, expression, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if self.js(expression):
                    return True
            except BrowserError:
                pass
            time.sleep(0.2)
        return False


class Browser(Session):
    """One headless Chromium with one page target. Use as a context manager."""

    def __init__(self, width=1280, height=900, scale=1.0):
        super().__init__(width, height, scale, "qv310-cdp-")

    def __enter__(self):
        chromium = find_chromium()
        if not chromium:
            raise BrowserError("no chromium")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--remote-debugging-port=0",
             "--user-data-dir=" + self.profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise BrowserError("chromium did not open its debugging port")
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=10))
        page = next(t for t in targets if t.get("type") == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60,
                                                  suppress_origin=True)
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  width=self.width, height=self.height, deviceScaleFactor=self.scale, mobile=False)
        return self

    @staticmethod
    def error_of(message):
        return message.get("error")

    def navigate(self, url):
        self.call("Page.navigate", url=url)
        self.wait_for("document.readyState === 'complete'", 30)

    def js(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression[:80], result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def unnamed_controls(self):
        """The interactive nodes of the accessibility tree that a screen reader could not name."""
        self.call("Accessibility.enable")
        nodes = self.call("Accessibility.getFullAXTree")["nodes"]
        roles = {"button", "textbox", "combobox", "checkbox", "radio", "link", "searchbox",
                 "spinbutton", "slider", "listbox", "menuitem", "tab"}
        missing = []
        for node in nodes:
            if node.get("ignored"):
                continue
            role = (node.get("role") or {}).get("value")
            name = (node.get("name") or {}).get("value", "")
            if role in roles and not str(name).strip():
                missing.append(role)
        return missing
