#!/usr/bin/env python3
"""Memory of the running gateway on one big message.

    bench/big_message_memory.py [--program PATH] [--answer-mb N] [--request-mb N] [--timeline] [--keep-root]

Starts a Responses upstream inside itself, then qel-vask in isolated line mode
(--vorna-root in a temporary folder, --rpc) with one connection speaking Responses
and tracing on, and sends:

  answer   a streamed Responses request whose upstream stream carries one text delta
           line of --answer-mb MB (default 16); with --full-stream the finished
           item repeats that text, as real streams do;
  request  a streamed Responses request whose body is --request-mb MB (default 15).

Before each it resets the program's peak (/proc/PID/clear_refs), then prints the
peak (VmHWM) during the exchange and VmRSS once the record is stored, in MB and in
copies of the message.
"""

import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TIMELINE = False
HERE = os.path.dirname(os.path.abspath(__file__))


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Upstream(http.server.ThreadingHTTPServer):
    daemon_threads = True
    answer_bytes = 0
    full_stream = False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        remaining = length
        while remaining > 0:
            got = self.rfile.read(min(remaining, 1 << 20))
            if not got:
                break
            remaining -= len(got)
        size = self.server.answer_bytes
        text = ("The gateway relays the answer and records it. " * (size // 47 + 1))[:size]
        # The item's whole text repeats the delta in a real stream; by default it is
        # left short, so that the stream has one large line.
        done_text = text if self.server.full_stream else "(see the delta)"
        events = [
            ("response.created", {"type": "response.created",
                                  "response": {"id": "resp_1", "object": "response", "status": "in_progress",
                                               "model": "m1", "output": []}}),
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                            "item": {"id": "msg_1", "type": "message", "role": "assistant",
                                                     "status": "in_progress", "content": []}}),
            ("response.content_part.added", {"type": "response.content_part.added", "item_id": "msg_1",
                                             "output_index": 0, "content_index": 0,
                                             "part": {"type": "output_text", "text": ""}}),
            ("response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1",
                                            "output_index": 0, "content_index": 0, "delta": text}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                           "item": {"id": "msg_1", "type": "message", "role": "assistant",
                                                    "status": "completed",
                                                    "content": [{"type": "output_text", "text": done_text,
                                                                 "annotations": []}]}}),
            ("response.completed", {"type": "response.completed",
                                    "response": {"id": "resp_1", "object": "response", "status": "completed",
                                                 "model": "m1", "output": [],
                                                 "usage": {"input_tokens": 10, "output_tokens": 20,
                                                           "total_tokens": 30}}}),
        ]
        body = b"".join(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode() for name, data in events)
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        view = memoryview(body)
        for start in range(0, len(body), 64 * 1024):
            self.wfile.write(view[start:start + 64 * 1024])


class Program:
    def __init__(self, path, root, err, extra=()):
        self.proc = subprocess.Popen([path, "--vorna-root", root, "--rpc", *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err, text=True)

    def call(self, request_id, method, args):
        self.proc.stdin.write(json.dumps({"requestId": request_id, "method": method, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("line mode ended")
            try:
                answer = json.loads(line)
            except ValueError:
                continue
            if answer.get("requestId") == request_id:
                return answer

    def finish(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1


def post(url, body):
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "content-type": "application/json", "authorization": "Bearer sk-local-client",
        "session_id": "memory-bench"})
    with urllib.request.urlopen(request, timeout=300) as reply:
        total = 0
        while True:
            got = reply.read(1 << 20)
            if not got:
                break
            total += len(got)
        return reply.status, total


def records_in(trace_root):
    count = 0
    for folder, _, files in os.walk(trace_root):
        for name in files:
            if name.endswith(".jsonl"):
                with open(os.path.join(folder, name), "rb") as f:
                    count += sum(1 for _ in f)
    return count


def measure(program, label, message_bytes, url, body, trace_root, expected_records):
    pid = program.proc.pid
    time.sleep(1)
    before = status_kb(pid, "VmRSS")
    reset_peak(pid)
    started = time.monotonic()
    samples = []
    sampling = [True]

    def sample():
        while sampling[0]:
            samples.append((time.monotonic() - started, status_kb(pid, "VmRSS")))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    if TIMELINE:
        sampler.start()
    status, got = post(url, body)
    seconds = time.monotonic() - started
    deadline = time.monotonic() + 60
    while records_in(trace_root) < expected_records and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1)
    sampling[0] = False
    if TIMELINE:
        sampler.join()
        print("  t(s)  RSS(MB)")
        shown = -1.0
        for t, kb in samples:
            if t - shown >= 0.25:
                print(f"  {t:5.2f} {kb / 1024:7.0f}")
                shown = t
    peak = status_kb(pid, "VmHWM")
    after = status_kb(pid, "VmRSS")
    mb = 1024.0
    copies = lambda kb: (kb - before) * 1024.0 / message_bytes
    print(f"{label}: HTTP {status}, {got / 1e6:.1f} MB to the client in {seconds:.2f} s; "
          f"RSS before {before / mb:.0f} MB, peak {peak / mb:.0f} MB (+{copies(peak):.1f} copies), "
          f"after {after / mb:.0f} MB (+{copies(after):.1f} copies)")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    builds = [os.path.join(HERE, "..", "build", name, "src", "qel-vask") for name in ("release", "plain")]
    parser.add_argument("--program", default=next((path for path in builds if os.path.exists(path)), builds[0]))
    parser.add_argument("--answer-mb", type=float, default=16)
    parser.add_argument("--request-mb", type=float, default=15)
    parser.add_argument("--keep-root", action="store_true")
    parser.add_argument("--full-stream", action="store_true",
                        help="the finished item repeats the answer's text, as real streams do (two large lines)")
    parser.add_argument("--timeline", action="store_true", help="print VmRSS every quarter second of each exchange")
    options = parser.parse_args()
    global TIMELINE
    TIMELINE = options.timeline

    upstream = Upstream(("127.0.0.1", 0), Handler)
    upstream.full_stream = options.full_stream
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    port = upstream.server_address[1]

    work = tempfile.mkdtemp(prefix="qv-memory-")
    root = os.path.join(work, "root")
    err = open(os.path.join(work, "program-stderr.txt"), "w")
    first = Program(options.program, root, err)
    first.call(1, "getState", [])
    first.finish()
    settings_path = os.path.join(root, "settings.json")
    with open(settings_path) as f:
        settings = json.load(f)
    settings["connections"] = [{"id": "c1", "displayName": "Memory upstream",
                                "baseUrl": f"http://127.0.0.1:{port}/v1", "bearerToken": "sk-bench",
                                "adapter": "responses", "codexModel": "m1"}]
    settings["selected"] = {"codex": "c1", "claude": "c1"}
    with open(settings_path, "w") as f:
        json.dump(settings, f, indent=2)

    program = Program(options.program, root, err)
    started = program.call(1, "toggleTracing", [True])
    base = started.get("result", {}).get("localBaseUrl", "")
    if not base.startswith("http://127.0.0.1:"):
        print("toggleTracing gave no local address:", started)
        return 1
    print(f"program {options.program} pid {program.proc.pid}, gateway {base}, data folder {root}")
    trace_root = root
    url = base.rstrip("/") + ("/responses" if base.rstrip("/").endswith("/v1") else "/v1/responses")

    answer_bytes = int(options.answer_mb * 1e6)
    upstream.answer_bytes = answer_bytes
    small = json.dumps({"model": "m1", "stream": True, "input": "say something long"}).encode()
    measure(program, f"(a) {options.answer_mb:g} MB answer line", answer_bytes, url, small, trace_root, 1)

    request_bytes = int(options.request_mb * 1e6)
    upstream.answer_bytes = 100
    pad = ("The client sends a long request to the gateway. " * (request_bytes // 49 + 1))[:request_bytes]
    big = json.dumps({"model": "m1", "stream": True, "input": pad}).encode()
    measure(program, f"(b) {options.request_mb:g} MB request", request_bytes, url, big, trace_root, 2)

    code = program.finish()
    upstream.shutdown()
    err.close()
    if options.keep_root:
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
