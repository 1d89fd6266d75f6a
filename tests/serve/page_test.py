#!/usr/bin/python3
"""The service's web page in a real browser (Debian's headless Chromium over the DevTools
protocol, or Debian's headless Firefox ESR over WebDriver BiDi), against `qv310 serve` owning two virtual programmers, one whose board fails its CRC
check:

- the page shows a tile per programmer, READY;
- the job chosen, a tag typed and "Start all" clicked: one tile says PASS, the other FAIL, and
  the counters say "Passed: 1" and "Failed: 1", with the run's records in the list;
- every control has a name a screen reader can say;
- at 200 % zoom nothing is wider than the window and the tiles are still there;
- the service stops and starts again: the page follows it without a reload, keeps the chosen
  job, and a second "Start all" moves the counters (the failing programmer's fault is spent on
  its first board, so both pass: 3 and 1);
- the job's signed package with a limit of 2 chosen: the header says "2 of 2 left"; after a
  "Start all" it says "0 of 2 left", every tile says LIMIT and no Start can be clicked.

    page_test.py --qv310 PATH --vprog PATH [--browser chromium|firefox] [--screenshots DIR]

Exit status 0 passed, 1 failed, 77 skipped (no such browser).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bidi  # noqa: E402
import cdp  # noqa: E402

FAILURES = []


def check(what, ok):
    print("%s: %s" % ("ok" if ok else "FAILED", what), flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_text(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return True
        time.sleep(0.1)
    return False


def make_package(qv310, work, env):
    """jobs/line.qvpkg: line.json signed by a key of the test's, for at most two boards."""
    key = os.path.join(work, "owner")
    for args in (["keygen", "-o", key],
                 ["pack", os.path.join(work, "jobs", "line.json"), "--key", key + ".key", "-o",
                  os.path.join(work, "jobs", "line.qvpkg"), "--limit", "2", "--comment", "order 4711"]):
        done = subprocess.run([qv310] + args, env=env, capture_output=True, text=True)
        if not check("qv310 " + args[0], done.returncode == 0):
            print(done.stderr)
            return None
    return key + ".pub"


def make_job(folder):
    rng = random.Random(32)
    mcu = bytearray(rng.getrandbits(8) for _ in range(20000))
    mcu[4:8] = bytes([0x01, 0x01, 0x00, 0x00])
    with open(os.path.join(folder, "mcu.bin"), "wb") as out:
        out.write(mcu)
    step = {"program-mcu": "mcu.bin", "addr": "0xA000", "sha256": hashlib.sha256(mcu).hexdigest()}
    with open(os.path.join(folder, "line.json"), "w") as out:
        json.dump({"steps": [step]}, out)


# JavaScript helpers, written against what a user sees: texts, labels and roles, not ids.
PAGE_JS = r"""
window.qvt = {
  text() { return document.body.innerText; },
  count(word) { return (document.body.innerText.match(new RegExp('\\b' + word + '\\b', 'g')) || []).length; },
  button(label) {
    return [...document.querySelectorAll('button')].find(b =>
      (b.getAttribute('aria-label') || b.textContent).trim() === label && !b.disabled);
  },
  labelled(text) {
    for (const label of document.querySelectorAll('label')) {
      if (label.textContent.trim().replace(/:$/, '') === text)
        return label.control || document.getElementById(label.htmlFor);
    }
    return [...document.querySelectorAll('input,select')].find(e => e.getAttribute('aria-label') === text);
  },
  jobSelect() { return document.querySelector('select'); },
  chooseJob(name) {
    const select = qvt.jobSelect();
    if (!select || ![...select.options].some(o => o.value === name)) return false;
    select.value = name;
    select.dispatchEvent(new Event('change', {bubbles: true}));
    return true;
  },
  type(label, value) {
    const input = qvt.labelled(label);
    if (!input) return false;
    input.value = value;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return true;
  },
  click(label) { const b = qvt.button(label); if (!b) return false; b.click(); return true; },
};
true
"""


class Service:
    def __init__(self, qv310, work, port, env, trusted):
        self.args = [qv310, "serve", "--listen", "127.0.0.1:%d" % port, "--jobs", "jobs",
                     "--record", "records.db", "--trust", trusted]
        self.work, self.env, self.process, self.runs = work, env, None, 0

    def start(self):
        self.runs += 1
        self.out = os.path.join(self.work, "serve%d.txt" % self.runs)
        self.process = subprocess.Popen(self.args, cwd=self.work, env=self.env,
                                        stdout=open(self.out, "w"), stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qv310", required=True)
    parser.add_argument("--vprog", required=True)
    parser.add_argument("--browser", choices=("chromium", "firefox"), default="chromium")
    parser.add_argument("--screenshots")
    options = parser.parse_args()
    if options.browser == "firefox":
        Browser, found = bidi.Browser, bidi.find_firefox()
    else:
        Browser, found = cdp.Browser, cdp.find_chromium()
    if not found:
        print("SKIPPED: no " + options.browser)
        return 77

    work = tempfile.mkdtemp(prefix="qv310-page-")
    # No trusted keys or policy of the machine's: the test's own.
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               QV310_POLICY_FILE=os.path.join(work, "policy.json"))
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    os.mkdir(os.path.join(work, "jobs"))
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "Flash.ini"), work)
    make_job(os.path.join(work, "jobs"))
    trusted = make_package(os.path.abspath(options.qv310), work, env)
    if not trusted:
        return 1
    children = []
    service = Service(os.path.abspath(options.qv310), work, free_port(), env, trusted)
    try:
        for n in (1, 2):
            args = [os.path.abspath(options.vprog), "--name", "page%d" % n, "--board-id", "0x%d" % n]
            if n == 2:
                args += ["--fault", "crc-status-mismatch", "--fault-at", "1"]
            log = os.path.join(work, "vprog%d.txt" % n)
            children.append(subprocess.Popen(args, env=env, cwd=work, stdout=open(log, "w"),
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
            if not check("virtual programmer %d plugged in" % n, wait_for_text(log, "Device path:", 30)):
                return 1
        service.start()
        url = "http://127.0.0.1:%d/" % int(service.args[3].split(":")[1])

        with Browser(1280, 900, 1.0) as page:
            deadline = time.monotonic() + 30
            loaded = False
            while time.monotonic() < deadline and not loaded:
                try:
                    page.navigate(url)
                    loaded = page.js("document.title !== '' || document.body.innerText !== ''")
                except cdp.BrowserError:
                    time.sleep(0.3)
            check("the page loads", loaded)
            page.js(PAGE_JS)
            check("a READY tile per programmer", page.wait_for("qvt.count('READY') >= 2", 30))
            check("the job chooser lists line.json", page.wait_for("qvt.chooseJob('line.json')", 20))
            check("a field labelled Tag", page.js("qvt.type('Tag', 'PAGE-1')"))
            check("every control has a name", page.unnamed_controls() == [])
            check("Start all clicked", page.js("qvt.click('Start all')"))
            check("one tile PASS and one FAIL",
                  page.wait_for("qvt.count('PASS') >= 1 && qvt.count('FAIL') >= 1", 90))
            check("the counters say Passed: 1 and Failed: 1",
                  page.wait_for("/Passed:\\s*1\\b/.test(qvt.text()) && /Failed:\\s*1\\b/.test(qvt.text())", 30))
            check("the records list shows the run's tag", page.wait_for("qvt.text().includes('PAGE-1')", 30))
            if options.screenshots:
                os.makedirs(options.screenshots, exist_ok=True)
                page.screenshot(os.path.join(options.screenshots, "serve.png"))

            code = service.stop()
            check("the idle service stops on SIGTERM with status 0 (was %s)" % code, code == 0)
            check("the page says it lost the service", page.wait_for("qvt.text().includes('connection lost')", 30))
            service.start()
            check("after the restart the page lists the programmers again",
                  page.wait_for("qvt.text().includes('connected (') && qvt.count('READY') >= 2 && !!qvt.button('Start all')", 60))
            check("after the restart the chosen job is kept",
                  page.wait_for("qvt.jobSelect() && qvt.jobSelect().value === 'line.json'", 30))
            page.js("qvt.type('Tag', 'PAGE-2')")
            check("Start all clicked after the restart", page.js("qvt.click('Start all')"))
            # The failing programmer's fault is spent on its first board: both pass now.
            check("the counters move to Passed: 3 and Failed: 1",
                  page.wait_for("/Passed:\\s*3\\b/.test(qvt.text()) && /Failed:\\s*1\\b/.test(qvt.text())", 90))

            check("the signed package chosen", page.wait_for("qvt.chooseJob('line.qvpkg')", 20))
            check("the header says 2 of 2 left", page.wait_for("qvt.text().includes('2 of 2 left')", 20))
            check("Start all clicked on the package", page.js("qvt.click('Start all')"))
            check("the header says 0 of 2 left", page.wait_for("qvt.text().includes('0 of 2 left')", 90))
            check("every tile says LIMIT and no Start can be clicked",
                  page.wait_for("qvt.count('LIMIT') === 2 && !qvt.button('Start all') && "
                                "![...document.querySelectorAll('button')].some(b => b.textContent === 'Start' && !b.disabled)", 30))
            check("the counters say Passed: 5", page.wait_for("/Passed:\\s*5\\b/.test(qvt.text())", 30))
            if FAILURES:
                print("---- the page's text\n" + str(page.js("document.body.innerText")))

        with Browser(640, 450, 2.0) as zoomed:
            zoomed.navigate(url)
            zoomed.js(PAGE_JS)
            check("at 200 % the tiles are there", zoomed.wait_for("qvt.count('PASS') + qvt.count('FAIL') + qvt.count('READY') >= 2", 30))
            check("at 200 % nothing is wider than the window",
                  zoomed.js("document.documentElement.scrollWidth <= window.innerWidth + 1"))
            if options.screenshots:
                zoomed.screenshot(os.path.join(options.screenshots, "serve-200.png"))
    finally:
        if service.process and service.process.poll() is None:
            service.stop()
        for child in children:
            child.send_signal(signal.SIGINT)
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        if FAILURES:
            for name in sorted(os.listdir(work)):
                if name.endswith(".txt"):
                    print("---- " + name)
                    print(open(os.path.join(work, name), errors="replace").read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
