#!/usr/bin/env python3
"""Drives a running `qv310 serve` over HTTP as a test rig would, and checks what it answers.

    serve-smoke.py BASE_URL JOB_NAME     e.g. http://127.0.0.1:8310 line.json

The service must own two programmers, one that passes the job and one whose board fails it. The
check: both listed as ready, the job listed, the page served, a job name with a path in it
refused (404), a run on both started (202) and ended with one board passed and one failed, the
programmers' states after it, a record row per board with the run's tag, and the event stream
beginning with "hello". Exit status 0 when all holds; else 1 with what did not.
"""
import json
import sys
import time
import urllib.error
import urllib.request


def call(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def fail(text):
    print("  " + text)
    sys.exit(1)


def main():
    base, job = sys.argv[1], sys.argv[2]
    deadline = time.monotonic() + 90
    while True:
        try:
            status, _, body = call(base, "GET", "/api/v1/programmers")
            if status == 200 and len(json.loads(body)) == 2:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            fail("the service did not list two programmers")
        time.sleep(0.3)
    programmers = json.loads(body)
    if any(p["state"] != "ready" for p in programmers):
        fail("programmers not ready: %r" % programmers)

    status, _, body = call(base, "GET", "/api/v1/jobs")
    if status != 200 or job not in [j["name"] for j in json.loads(body)]:
        fail("jobs: %s %r" % (status, body))
    status, headers, page = call(base, "GET", "/")
    if status != 200 or not headers.get("Content-Type", "").startswith("text/html") or b"<html" not in page.lower():
        fail("the page: %s %s" % (status, headers.get("Content-Type")))

    status, _, body = call(base, "POST", "/api/v1/runs", {"job": "../" + job, "devices": "all"})
    if status != 404:
        fail("a job name with a path in it answered %s, not 404" % status)

    status, _, body = call(base, "POST", "/api/v1/runs", {"job": job, "devices": "all", "tag": "SMOKE-1"})
    if status != 202:
        fail("POST /api/v1/runs answered %s: %r" % (status, body))
    run = json.loads(body)["run"]
    deadline = time.monotonic() + 120
    while True:
        status, _, body = call(base, "GET", "/api/v1/runs/%s" % run)
        state = json.loads(body)
        if status == 200 and state["state"] == "done":
            break
        if time.monotonic() > deadline:
            fail("the run did not end: %r" % state)
        time.sleep(0.2)
    codes = sorted(board["exit_code"] for board in state["boards"])
    if len(codes) != 2 or codes[0] != 0 or codes[1] == 0 or state["exit_code"] == 0:
        fail("the run: %r" % state)
    states = sorted(p["state"] for p in json.loads(call(base, "GET", "/api/v1/programmers")[2]))
    if states != ["fail", "pass"]:
        fail("programmers after the run: %r" % states)

    status, _, body = call(base, "GET", "/api/v1/records?after=0&limit=10")
    rows = json.loads(body) if status == 200 else []
    if status != 200 or len(rows) != 2 or any(row.get("tag") != "SMOKE-1" for row in rows):
        fail("records: %s %r" % (status, body[:500]))

    with urllib.request.urlopen(base + "/api/v1/events", timeout=30) as stream:
        if not stream.headers.get("Content-Type", "").startswith("text/event-stream"):
            fail("events: %s" % stream.headers.get("Content-Type"))
        first = b""
        while b"\n\n" not in first:
            chunk = stream.read1(4096)
            if not chunk:
                break
            first += chunk
    data = [line[5:].strip() for line in first.decode().splitlines() if line.startswith("data:")]
    if not data or json.loads(data[0]).get("event") != "hello":
        fail("the event stream does not begin with hello: %r" % first[:300])


if __name__ == "__main__":
    main()
