#!/usr/bin/python3
"""qormailer's peak memory against the size of what it sends.

  bench/mailer_memory.py [--root BUILD] [--sizes MIB,MIB,...] [--limit MIB]

For each size, qormailer gets a body of that many MiB on standard input (text lines, some long
and some 8-bit, so that it goes quoted-printable) and an attachment file of the same size
(Base64), once into an outbox and once handed to a sendmail-compatible program that reads and
drops it. The peak resident set of the qormailer process (wait4's ru_maxrss) is printed per run;
the exit status is 1 when any run peaks above the limit (default 64 MiB), or fails. Everything
is written under a temporary folder ($TMPDIR) and removed; the disk needs about four times the
largest size.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024


def body_chunk():
    lines = [b"an ordinary line of the body, short and plain\n", b"x" * 1500 + b"\n",
             "eine Zeile mit Umlauten: äöü ß\n".encode("utf-8"), b"\n", b"crlf line\r\n"]
    return b"".join(lines) * (MIB // sum(len(l) for l in lines) + 1)


def write_attachment(path, mib):
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def run(qormailer, folder, mib, road):
    env = dict(os.environ, TMPDIR=folder)
    if road == "outbox":
        env["QORMAILER_OUTBOX"] = os.path.join(folder, "outbox")
        env.pop("QORMAILER_SENDMAIL", None)
    else:
        sink = os.path.join(folder, "sink")
        with open(sink, "w") as f:
            f.write("#!/bin/sh\nexec cat > /dev/null\n")
        os.chmod(sink, 0o755)
        env["QORMAILER_SENDMAIL"] = sink
    words = ["\n", "bench@example.com", "", "", "", "'%s' NAME='data'" % os.path.join(folder, "attachment.bin")]
    started = time.monotonic()
    process = subprocess.Popen([qormailer] + words, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    chunk = body_chunk()
    written = 0
    try:
        while written < mib * MIB:
            piece = chunk[:mib * MIB - written]
            process.stdin.write(piece)
            written += len(piece)
    finally:
        process.stdin.close()
    errors = process.stderr.read()
    process.stderr.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - started
    shutil.rmtree(os.path.join(folder, "outbox"), ignore_errors=True)
    return process.returncode, usage.ru_maxrss / 1024, seconds, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(HERE, "..", "build", "native"))
    parser.add_argument("--sizes", default="16,256,1024", help="MiB of body and of attachment")
    parser.add_argument("--limit", type=float, default=64, help="peak RSS allowed, MiB")
    args = parser.parse_args()
    qormailer = os.path.join(args.root, "utilities", "bin", "qormailer")
    if not os.access(qormailer, os.X_OK):
        sys.exit("no qormailer at %s: build it first" % qormailer)
    failed = False
    print("| body + attachment | road | peak RSS MiB | seconds | status |")
    print("|---|---|---|---|---|")
    for mib in (int(s) for s in args.sizes.split(",")):
        with tempfile.TemporaryDirectory(prefix="qor-mailer-bench-") as folder:
            write_attachment(os.path.join(folder, "attachment.bin"), mib)
            for road in ("outbox", "sendmail"):
                status, peak, seconds, errors = run(qormailer, folder, mib, road)
                ok = status == 0 and peak <= args.limit
                failed = failed or not ok
                print("| %d MiB + %d MiB | %s | %.1f | %.1f | %s |" % (
                    mib, mib, road, peak, seconds, "ok" if ok else "FAILED %d %s" % (
                        status, errors.decode("utf-8", "replace").strip())), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
