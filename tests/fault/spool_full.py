"""A full disk under the host's upload spool. The host runs with a file-size
limit (RLIMIT_FSIZE, SIGXFSZ ignored), so writing a spooled upload beyond it
fails as on a full file system. The upload must be refused with an HTTP
error, leave nothing in the spool, and the host must go on serving: a small
upload afterwards succeeds and is listed."""

import os
import resource
import shutil
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "soak"))
import service  # noqa: E402

LIMIT = 512 * 1024


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, hard))


def main():
    directory, spool, store = service.workspace("certmgt-spool-full-")
    problems = []
    try:
        name, cert, _ = service.make_material(directory, 1, keyed_every=1000)[0]
        host = service.Host(store, spool, preexec=limit_file_size).start()

        big = (b"-----BEGIN CERTIFICATE-----\n" + b"QUFB" * (LIMIT // 2) +
               b"\n-----END CERTIFICATE-----\n")
        status, body = host.upload(("big.pem", big))
        if status < 400:
            problems.append("an upload beyond the disk's room answered HTTP %d: %r"
                            % (status, body[:200]))
        if host.spooled_files():
            problems.append("left in the spool: %r" % host.spooled_files())

        answer = service.Answer(*host.upload(("small.pem", cert)))
        if answer.problem is not None or answer.status != 0:
            problems.append("the next upload failed: %r" % answer.body[:200])
        listing = service.Answer(*host.list())
        if listing.problem is not None or len(listing.ids()) != 1:
            problems.append("listing after the full disk: %r" % listing.body[:300])
        if host.spooled_files():
            problems.append("left in the spool: %r" % host.spooled_files())
        if host.stop() != 0:
            problems.append("the host did not stop cleanly:\n" + host.log())
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return service.report("spool-full", problems)


if __name__ == "__main__":
    sys.exit(main())
