"""A small client of WebDriver BiDi for Debian's headless Firefox ESR, with the same interface as
cdp.Browser: starts Firefox with a private profile, opens one page and evaluates JavaScript in it,
and takes screenshots. BiDi has no accessibility tree: unnamed_controls() asks the page for the
name each control would be given (its label, aria-label or aria-labelledby, its text, its title).
Needs Debian's python3-websocket (run with /usr/bin/python3)."""
import base64
import os
import re
import shutil
import subprocess
import threading

import websocket

from cdp import BrowserError, Session

# What the profile turns off: nothing of the browser's own may reach out or ask anything.
PREFERENCES = """
user_pref("app.update.disabledForTesting", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("services.settings.server", "http://127.0.0.1:9/");
"""


def find_firefox():
    for name in ("firefox-esr", "firefox"):
        path = shutil.which(name)
        if path:
            return path
    return None


# The name a screen reader would read for each button, input and select, as far as the page can
# tell it; the controls that have none.
UNNAMED_JS = r"""
(() => {
  const text = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const missing = [];
  for (const e of document.querySelectorAll('button, input, select, textarea, a[href]')) {
    if (e.type === 'hidden' || e.closest('[hidden]')) continue;
    let name = text(e.getAttribute('aria-label'));
    if (!name && e.getAttribute('aria-labelledby'))
      name = text(e.getAttribute('aria-labelledby').split(/\s+/)
        .map((id) => (document.getElementById(id) || {}).textContent).join(' '));
    if (!name && e.labels) name = text([...e.labels].map((l) => l.textContent).join(' '));
    if (!name && (e.tagName === 'BUTTON' || e.tagName === 'A')) name = text(e.textContent);
    if (!name) name = text(e.getAttribute('title'));
    if (!name) missing.push(e.tagName.toLowerCase());
  }
  return missing;
})()
"""


class Browser(Session):
    """One headless Firefox with one browsing context. Use as a context manager."""

    def __init__(self, width=1280, height=900, scale=1.0):
        super().__init__(width, height, scale, "qv310-bidi-")
        self.context = None
        self.output = []

    def __enter__(self):
        firefox = find_firefox()
        if not firefox:
            raise BrowserError("no firefox")
        with open(os.path.join(self.profile, "user.js"), "w") as prefs:
            prefs.write(PREFERENCES)
        env = dict(os.environ, MOZ_HEADLESS="1")
        self.process = subprocess.Popen(
            [firefox, "--headless", "--no-remote", "--profile", self.profile,
             "--remote-debugging-port", "0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True, errors="replace")
        # The address is on standard error; the rest of it is read on so that Firefox never
        # blocks on a full pipe.
        found = threading.Event()
        address = []

        def read():
            for line in self.process.stderr:
                self.output.append(line)
                match = re.search(r"WebDriver BiDi listening on (ws://\S+)", line)
                if match and not address:
                    address.append(match.group(1))
                    found.set()

        threading.Thread(target=read, daemon=True).start()
        if not found.wait(90):
            raise BrowserError("firefox did not open its BiDi port:\n" + "".join(self.output[-20:]))
        self.socket = websocket.create_connection(address[0] + "/session", timeout=60, suppress_origin=True)
        self.call("session.new", capabilities={})
        tree = self.call("browsingContext.getTree")
        self.context = tree["contexts"][0]["context"]
        self.call("browsingContext.setViewport", context=self.context,
                  viewport={"width": self.width, "height": self.height}, devicePixelRatio=self.scale)
        return self

    def close_session(self):
        self.call("session.end")

    @staticmethod
    def error_of(message):
        if message.get("type") == "error":
            return "%s %s" % (message.get("error"), message.get("message"))
        return None

    def navigate(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def js(self, expression):
        result = self.call("script.evaluate", expression=expression, awaitPromise=True,
                           target={"context": self.context}, resultOwnership="none")
        if result.get("type") == "exception":
            raise BrowserError("%s: %s" % (expression[:80], result.get("exceptionDetails", {}).get("text")))
        return plain(result.get("result", {}))

    def screenshot(self, path):
        data = self.call("browsingContext.captureScreenshot", context=self.context)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def unnamed_controls(self):
        return self.js(UNNAMED_JS)


def plain(value):
    """A BiDi remote value as the Python value it stands for (what CDP's returnByValue gives)."""
    kind = value.get("type")
    if kind in ("undefined", "null"):
        return None
    if kind in ("string", "boolean"):
        return value["value"]
    if kind == "number":
        number = value["value"]
        return number if isinstance(number, (int, float)) else float(number.replace("Infinity", "inf"))
    if kind == "array":
        return [plain(v) for v in value.get("value", [])]
    if kind == "object":
        return {k if isinstance(k, str) else plain(k): plain(v) for k, v in value.get("value", [])}
    return value.get("value")
