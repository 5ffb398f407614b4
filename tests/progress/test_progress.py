"""qormail's progress line, seen as a user sees it: standard error on a pseudo-terminal (Python's
pty) for messages over and under 4 MiB, on both roads (the mailer's outbox; aiosmtpd on
loopback), with --progress and --no-progress, drawn at most ten times a second; and standard
error on a pipe, where not one byte of it may appear even with --progress."""
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from loopback_smtpd import LoopbackSmtpd  # noqa: E402

ROOT = os.environ.get("QORROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
QORMAIL = os.path.join(ROOT, "bin", "qormail")
RUN_SECONDS = 60

LARGE = b"".join(b"%07d " % i + b"x" * 72 + b"\n" for i in range(80_000))  # 6.1 MiB
SMALL = b"A short message.\n"
DRAWN = re.compile(rb"\rqormail: [0-9.]+ (of [0-9.]+ )?MiB sent(, [0-9.]+ MiB/s(, [0-9:]+ left)?)?\x1b\[K")
ERASE = b"\r\x1b[K"


class Progress(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qormail-progress-")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.folder, "QORROOT": ROOT,
                    "QORMAIL_SYSTEM_CONFIG": "",
                    "QORMAILER_OUTBOX": os.path.join(self.folder, "outbox")}

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def on_terminal(self, args, body):
        """Runs qormail with standard error on a pseudo-terminal; returns (status, bytes seen,
        seconds taken)."""
        master, slave = pty.openpty()
        seen = bytearray()

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                seen.extend(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        started = time.monotonic()
        try:
            result = subprocess.run([QORMAIL] + args, input=body, stdout=subprocess.DEVNULL,
                                    stderr=slave, env=self.env, timeout=RUN_SECONDS)
        finally:
            seconds = time.monotonic() - started
            os.close(slave)
            reader.join(RUN_SECONDS)
            os.close(master)
        return result.returncode, bytes(seen), seconds

    def test_terminal(self):
        with LoopbackSmtpd(data_size_limit=0) as server:
            smtp = ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1",
                    "-o", "EMAILPORT={}".format(server.port)]
            cases = [
                ("large, mailer road", [], LARGE, True),
                ("large, SMTP road", smtp, LARGE, True),
                ("small", [], SMALL, False),
                ("small, --progress", ["--progress"], SMALL, True),
                ("large, --no-progress", ["--no-progress"], LARGE, False),
                ("large, --trace", smtp + ["--trace"], LARGE, False),
            ]
            for what, options, body, shown in cases:
                with self.subTest(what):
                    status, seen, seconds = self.on_terminal(options + ["you@example.com"], body)
                    self.assertEqual(status, 0, seen[-2000:])
                    drawn = list(DRAWN.finditer(seen))
                    if not shown:
                        self.assertEqual(drawn, [], seen[-2000:])
                        self.assertNotIn(b"MiB sent", seen)
                        continue
                    self.assertTrue(drawn, seen[-2000:])
                    # At most ten times a second: the first drawing, then one per tenth.
                    self.assertLessEqual(len(drawn), 1 + int(seconds * 10), seconds)
                    after_last = seen[drawn[-1].end():]
                    self.assertTrue(after_last.startswith(ERASE), after_last[:200])
                    self.assertIn(b"E-mail message sent.", after_last)
            self.assertEqual(len(server.messages), 2)

    def test_pipe_gets_nothing_of_it(self):
        for options in ([], ["--progress"]):
            with self.subTest(options=options):
                result = subprocess.run([QORMAIL] + options + ["you@example.com"], input=LARGE,
                                        capture_output=True, env=self.env, timeout=RUN_SECONDS)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertNotIn(b"MiB sent", result.stderr)
                self.assertNotIn(b"\r", result.stderr)
                self.assertNotIn(b"\x1b", result.stderr)


if __name__ == "__main__":
    unittest.main()
