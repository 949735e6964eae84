"""wshost's /metrics: behind the login, in the Prometheus text format as the
Prometheus client's own parser reads it, counting what the host did."""

import os
import socket
import sys
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402
from test_wshost_security import (LIST, MOUNT, PASSWORD, PLUGIN, WSHOST_USER, add_user,  # noqa: E402
                                  basic)

pytestmark = pytest.mark.skipif(not (WSHOST and PLUGIN and WSHOST_USER), reason="set by ctest")

ALICE = basic("alice", PASSWORD)
WRONG = basic("alice", PASSWORD + "x")


def scrape(host, auth=ALICE):
    response = host.get("/metrics", headers=auth)
    assert response.status == 200, response.body
    assert response.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    families = {f.name: f for f in text_string_to_metric_families(response.body.decode("utf-8"))}
    samples = {}
    for family in families.values():
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return families, samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def scrape_until(host, settled):
    """A request is counted when libmicrohttpd reports it complete, which may
    be just after its client has the answer: scrapes until `settled` holds."""
    deadline = time.monotonic() + 10
    while True:
        families, samples = scrape(host)
        if settled(samples) or time.monotonic() > deadline:
            return families, samples
        time.sleep(0.05)


def scrape_when(host, name, expected, **labels):
    return scrape_until(host, lambda samples: value(samples, name, **labels) >= expected)


LIMITS = ["--max-body", "4096", "--max-url-bytes", "256", "--max-header-bytes", "2048"]


def start(tmp_path, extra):
    credentials = str(tmp_path / "users")
    add_user(credentials, "alice", PASSWORD)
    return Host([MOUNT], store=str(tmp_path / "store.db"), credentials=credentials,
                extra_args=LIMITS + extra)


@pytest.fixture()
def host(tmp_path):
    with start(tmp_path, []) as h:
        yield h


# A connection the client closed may still count for a moment, so the
# connection limit has its own host and the other test does not meet it.
@pytest.fixture()
def crowded_host(tmp_path):
    with start(tmp_path, ["--max-connections", "2"]) as h:
        yield h


def test_metrics_need_the_login_and_count_what_happened(host):
    assert host.get("/metrics").status == 401
    assert host.post("/metrics", b"", headers=ALICE).status == 405
    for _ in range(3):
        assert host.get(LIST, headers=ALICE).status == 200
    assert host.get("/nothing/here", headers=ALICE).status == 404
    assert host.post(LIST, b"x" * 5000, headers=ALICE).status == 413
    assert host.get("/certmgt/" + "a" * 300, headers=ALICE).status == 414
    assert host.get(LIST, headers=dict(ALICE, **{"X-Big": "b" * 3000})).status == 431
    # Five wrong passwords lock alice out from here: the fifth starts it.
    for _ in range(5):
        assert host.get(LIST, headers=WRONG).status == 401
    assert host.get(LIST, headers=ALICE).status == 429
    while host.get(LIST, headers=ALICE).status == 429:
        time.sleep(0.2)

    families, samples = scrape_when(host, "wshost_requests_total", 4, mount="/certmgt",
                                    **{"class": "2xx"})
    assert families["wshost_requests"].type == "counter"
    assert families["wshost_request_duration_seconds"].type == "histogram"
    assert value(samples, "wshost_requests_total", mount="/certmgt", **{"class": "2xx"}) == 4
    # The 413 was routed before its body was judged; the rest were refused before.
    assert value(samples, "wshost_requests_total", mount="/certmgt", **{"class": "4xx"}) == 1
    assert value(samples, "wshost_requests_total", mount="none", **{"class": "4xx"}) >= 10
    for status in ("413", "414", "431"):
        assert value(samples, "wshost_refusals_total", status=status) == 1, status
    assert value(samples, "wshost_refusals_total", status="503") == 0
    assert value(samples, "wshost_login_failures_total") == 5
    assert value(samples, "wshost_lockouts_total") == 1
    # The histogram counts every answered request of its mount, cumulatively.
    buckets = sorted((float(dict(k[1])["le"]), v) for k, v in samples.items()
                     if k[0] == "wshost_request_duration_seconds_bucket"
                     and dict(k[1])["mount"] == "/certmgt")
    assert buckets[-1] == (float("inf"), 5)
    assert [v for _, v in buckets] == sorted(v for _, v in buckets)
    assert value(samples, "wshost_request_duration_seconds_count", mount="/certmgt") == 5
    assert value(samples, "wshost_request_duration_seconds_sum", mount="/certmgt") > 0
    # The scrape before may still be in flight until its completion is reported.
    _, now = scrape_until(host, lambda samples: value(samples, "wshost_requests_in_flight") == 1)
    assert value(now, "wshost_requests_in_flight") == 1  # this scrape
    assert value(samples, "wshost_connections_open") >= 1
    assert value(samples, "wshost_uptime_seconds") > 0
    assert abs(value(samples, "process_start_time_seconds") - time.time()) < 600
    assert value(samples, "process_resident_memory_bytes") > 1 << 20

    # The scrapes before this one are counted under their own mount.
    _, again = scrape_when(host, "wshost_requests_total", 1, mount="/metrics", **{"class": "2xx"})
    assert value(again, "wshost_requests_total", mount="/metrics", **{"class": "2xx"}) >= 1
    assert value(again, "wshost_requests_total", mount="/metrics", **{"class": "4xx"}) == 1


def test_connections_over_the_limit_are_counted(crowded_host):
    host = crowded_host
    idle = [socket.create_connection(("127.0.0.1", host.port)) for _ in range(2)]
    try:
        deadline = time.monotonic() + 10
        refused = host.get(LIST, headers=ALICE)
        while refused.status == 200 and time.monotonic() < deadline:
            time.sleep(0.05)
            refused = host.get(LIST, headers=ALICE)
        assert refused.status == 503
    finally:
        for sock in idle:
            sock.close()
    deadline = time.monotonic() + 10
    while True:
        response = host.get("/metrics", headers=ALICE)
        if response.status == 200:
            break
        assert response.status == 503 and time.monotonic() < deadline
        time.sleep(0.05)
    _, samples = scrape_when(host, "wshost_refusals_total", 1, status="503")
    refused = value(samples, "wshost_refusals_total", status="503")
    assert refused >= 1
    assert value(samples, "wshost_connections_refused_total") >= refused
