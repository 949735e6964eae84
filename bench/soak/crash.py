"""Kills the host with SIGKILL at random moments while uploads and removals
are in flight, restarts it on the same store, and checks after every kill
that the database passes SQLite's integrity check, that every certificate is
there whole (with its key when it was uploaded with one) or not at all, and
that the restarted service lists and removes what it holds."""

import argparse
import os
import random
import shutil
import sys
import threading
import time

import service


def worker(host, material, stop, seed, problems, counts):
    rng = random.Random(seed)
    while not stop.is_set():
        kind = "upload" if rng.random() < 0.6 else "removal"
        try:
            if kind == "upload":
                name, cert, key = rng.choice(material)
                status, body = host.upload((name + ".pem", cert),
                                           (name + ".key", key) if key else None)
            else:
                status, body = host.list()
                answer = service.Answer(status, body)
                if answer.problem is None and answer.ids():
                    status, body = host.remove(rng.choice(answer.ids()))
        except (OSError, service.http.client.HTTPException):
            # The host was killed under this request.
            counts["interrupted"] += 1
            continue
        counts[kind] += 1
        answer = service.Answer(status, body)
        if answer.problem is not None and not stop.is_set():
            problems.append(answer.problem)


def check_store(store, material, problems):
    found, subjects, keyed = service.integrity(store)
    problems += found
    names = {name: key is not None for name, _, key in material}
    for subject in subjects:
        if subject not in names:
            problems.append("unknown certificate %r" % subject)
        elif names[subject] and subject not in keyed:
            problems.append("%r is there without its key" % subject)
    if len(subjects) != len(set(subjects)):
        problems.append("a certificate is there twice: %r" % subjects)
    return subjects


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--certificates", type=int, default=12)
    parser.add_argument("--max-delay", type=float, default=1.5,
                        help="longest time the host serves before it is killed, seconds")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("crash: seed %d, %d kills" % (seed, args.kills))

    directory, spool, store = service.workspace("certmgt-crash-")
    problems = []
    counts = {"upload": 0, "removal": 0, "interrupted": 0}
    try:
        material = service.make_material(directory, args.certificates)
        stored = []
        for kill in range(args.kills):
            host = service.Host(store, spool).start()
            # The restarted host must list what the killed one left stored.
            answer = service.Answer(*host.list())
            if answer.problem is not None:
                problems.append("after restart: " + answer.problem)
            elif sorted(answer.subjects().values()) != sorted(stored):
                problems.append("after restart, listed %r but stored %r"
                                % (sorted(answer.subjects().values()), sorted(stored)))
            stop = threading.Event()
            threads = [threading.Thread(target=worker,
                                        args=(host, material, stop, rng.random(), problems, counts))
                       for _ in range(args.workers)]
            for thread in threads:
                thread.start()
            time.sleep(rng.uniform(0.05, args.max_delay))
            stop.set()
            host.kill()
            for thread in threads:
                thread.join()
            stored = check_store(store, material, problems)
            print("crash: kill %d: %d certificates stored, %d problems"
                  % (kill + 1, len(stored), len(problems)))
            if problems:
                break

        # Whatever survived is removable, and a clean stop leaves no spool.
        host = service.Host(store, spool).start()
        service.remove_everything(host, problems)
        if host.stop() != 0:
            problems.append("the host did not stop cleanly:\n" + host.log())
        check_store(store, material, problems)
    finally:
        shutil.rmtree(directory, ignore_errors=True)

    print("crash: %d uploads and %d listings or removals answered, %d cut off by a kill"
          % (counts["upload"], counts["removal"], counts["interrupted"]))
    return service.report("crash", problems)


if __name__ == "__main__":
    sys.exit(main())
