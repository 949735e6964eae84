"""Soak of the whole service: the release host with the real store and the
plug-in under wrk (listings and removals) and concurrent curl loops
(uploads with and without keys, listings, removals) for a bounded time.

Passes when every answer is HTTP 200 with a well-formed XML document carrying
a status (wrk's are checked as far as Lua can), nothing is 5xx, the host's
peak resident memory in the last window is within the margin of its peak in
the first window after warm-up, the spool directory is empty, the store
passes its integrity check and every listed certificate can be removed."""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

import service

HERE = os.path.dirname(os.path.abspath(__file__))


def curl(args):
    """curl's body and HTTP status; (0, error) when it got no answer."""
    run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}"] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    body, _, code = run.stdout.rpartition(b"\n")
    try:
        return int(code), body
    except ValueError:
        return 0, run.stderr


class Loop(threading.Thread):
    def __init__(self, base, material, stop, seed):
        super().__init__()
        self.base, self.material, self.stop, self.rng = base, material, stop, random.Random(seed)
        self.requests = 0
        self.problems = []
        self.statuses = {}

    def judge(self, status, body):
        self.requests += 1
        answer = service.Answer(status, body)
        if answer.problem is not None:
            self.problems.append(answer.problem)
        else:
            self.statuses[answer.status] = self.statuses.get(answer.status, 0) + 1
        return answer

    def run(self):
        while not self.stop.is_set():
            path, cert_name, key_name = self.rng.choice(self.material)
            form = ["-F", "certfile=@%s.pem;filename=%s.pem" % (path, cert_name)]
            if key_name:
                document = ('<upload certfile="%s.pem"><private keyfile="%s.key" password="%s"/>'
                            '</upload>' % (cert_name, cert_name, service.KEY_PASSWORD))
                form += ["-F", "keyfile=@%s.key;filename=%s.key" % (path, cert_name)]
            else:
                document = '<upload certfile="%s.pem"/>' % cert_name
            self.judge(*curl(["--form-string", "request=" + document] + form +
                             [self.base + service.UPLOAD]))
            listing = self.judge(*curl([self.base + service.LIST]))
            if listing.problem is None and listing.ids() and self.rng.random() < 0.5:
                cert_id = self.rng.choice(listing.ids())
                self.judge(*curl(["-H", "Content-Type: text/xml", "--data",
                                  '<remove certID="%s"/>' % cert_id,
                                  self.base + service.REMOVE]))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("duration", type=int, help="seconds of load")
    parser.add_argument("--curl-loops", type=int, default=3)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--wrk-connections", type=int, default=16)
    parser.add_argument("--warm-up", type=int, default=None,
                        help="seconds before the first memory window (default: a tenth)")
    parser.add_argument("--margin-percent", type=float, default=10.0)
    parser.add_argument("--margin-mib", type=float, default=4.0)
    args = parser.parse_args()
    warm_up = args.warm_up if args.warm_up is not None else max(5, args.duration // 10)
    window = max(5, min(60, (args.duration - warm_up) // 4))

    directory, spool, store = service.workspace("certmgt-soak-")
    problems = []
    try:
        material = []
        for name, _, key in service.make_material(directory, 40):
            stem = name.replace(" ", "")
            material.append((os.path.join(directory, stem), stem, stem if key else None))
        host = service.Host(store, spool).start()
        base = "http://127.0.0.1:%d" % host.port
        rss_start = host.rss_kib()[0]

        samples = []
        stop = threading.Event()

        def sample_memory():
            started = time.monotonic()
            while not stop.is_set():
                samples.append((time.monotonic() - started, host.rss_kib()[0]))
                time.sleep(0.5)

        sampler = threading.Thread(target=sample_memory)
        sampler.start()
        wrk = subprocess.Popen(["wrk", "-t%d" % args.wrk_threads, "-c%d" % args.wrk_connections,
                                "-d%ds" % args.duration, "--latency", "-s",
                                os.path.join(HERE, "mixed.lua"), base + "/"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        loops = [Loop(base, material, stop, i) for i in range(args.curl_loops)]
        for loop in loops:
            loop.start()
        wrk_output = wrk.communicate()[0].decode("utf-8", "replace")
        stop.set()
        for loop in loops:
            loop.join()
        sampler.join()

        result = re.search(r"wrk-result requests=(\d+) socket_errors=(\d+) bad=(\d+) "
                           r"http5xx=(\d+) other_http=(\d+)", wrk_output)
        if result is None:
            problems.append("wrk said:\n" + wrk_output)
            wrk_requests = 0
        else:
            wrk_requests, socket_errors, bad, http5xx, other_http = map(int, result.groups())
            if socket_errors or bad or http5xx or other_http:
                problems.append("wrk: %d socket errors, %d malformed, %d 5xx, %d other HTTP"
                                % (socket_errors, bad, http5xx, other_http))
        latency = re.search(r"wrk-latency p50_ms=([\d.]+) p99_ms=([\d.]+)", wrk_output)
        curl_requests = sum(loop.requests for loop in loops)
        statuses = {}
        for loop in loops:
            problems += loop.problems[:5]
            for status, count in loop.statuses.items():
                statuses[status] = statuses.get(status, 0) + count

        # Memory: peak of the first window after warm-up against the last one.
        first = [kib for t, kib in samples if warm_up <= t < warm_up + window]
        last = [kib for t, kib in samples if t >= samples[-1][0] - window]
        first_peak, last_peak = max(first or [0]), max(last or [0])
        allowed = first_peak * (1 + args.margin_percent / 100) + args.margin_mib * 1024
        if not first or last_peak > allowed:
            problems.append("memory grew: first window peak %d KiB, last window peak %d KiB"
                            % (first_peak, last_peak))

        spooled = host.spooled_files()
        if spooled:
            problems.append("left in the spool: %r" % spooled[:5])
        found, _, _ = service.integrity(store)
        problems += found
        removed = service.remove_everything(host, problems)
        rss_end, hwm = host.rss_kib()
        if host.stop() != 0:
            problems.append("the host did not stop cleanly:\n" + host.log())

        print("soak: %ds, %d wrk requests (p50 %s ms, p99 %s ms), %d curl requests"
              % (args.duration, wrk_requests, latency.group(1) if latency else "?",
                 latency.group(2) if latency else "?", curl_requests))
        print("soak: curl answers by status: %s" % dict(sorted(statuses.items())))
        print("soak: host RSS %d KiB at start, peak %d KiB in the first window after %ds, "
              "peak %d KiB in the last %ds, %d KiB at the end (high-water mark %d KiB)"
              % (rss_start, first_peak, warm_up, last_peak, window, rss_end, hwm))
        print("soak: %d certificates left at the end, all removed: %s"
              % (removed, "yes" if not problems else "see problems"))
    finally:
        shutil.rmtree(directory, ignore_errors=True)

    return service.report("soak", problems)


if __name__ == "__main__":
    sys.exit(main())
