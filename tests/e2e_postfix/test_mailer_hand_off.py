"""The mailer road into a real Postfix through its sendmail: a large body and attachment arrive
byte for byte (qormailer streams them), and a qormail killed while it hands a message to the
mailer gets nothing delivered: a message sent after it is the only one that arrives."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import ROOT, RUN_SECONDS, qormail_command, run_qormail, start_postfix  # noqa: E402

QORMAILER = os.path.join(ROOT, "utilities", "bin", "qormailer")

# Runs qormailer once told to: the test kills qormail while this mailer has not read its input.
HELD_MAILER = """#!/bin/sh
echo $$ > "$RECORD.mailer"
n=0
while [ ! -e "$RECORD.go" ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n + 1)); done
exec "$QORMAILER" "$@" 2> "$RECORD.err"
"""


def still_running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


class MailerHandOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = start_postfix()

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()

    def test_a_large_message_arrives_byte_for_byte(self):
        body = b"".join(b"line %d of a large body, " % i + "grüße ".encode() * (i % 300) + b"\n"
                        for i in range(12000))
        data = os.urandom(6 * 1024 * 1024 + 1)
        with tempfile.TemporaryDirectory(prefix="qor-postfix-") as folder:
            path = os.path.join(folder, "archive.bin")
            with open(path, "wb") as f:
                f.write(data)
            result = run_qormail(self.mta, "mailer", ["ann@example.com", "subject=Large",
                                                      "attach=" + path], body)
        self.assertEqual(result.returncode, 0, result.stderr)
        [message] = self.mta.take_messages(1)
        self.assertEqual(message.get_body(("plain",)).get_payload(decode=True), body)
        [part] = list(message.iter_attachments())
        self.assertEqual((part.get_filename(), part.get_payload(decode=True)),
                         ("archive.bin", data))

    def test_a_killed_hand_off_delivers_nothing(self):
        body = b"".join(b"line %06d of the cut body\n" % i for i in range(100000))
        with tempfile.TemporaryDirectory(prefix="qor-postfix-") as folder:
            record = os.path.join(folder, "record")
            mailer = os.path.join(folder, "mailer")
            with open(mailer, "w") as f:
                f.write(HELD_MAILER)
            os.chmod(mailer, 0o755)
            command, env = qormail_command(self.mta, "mailer", ["ann@example.com", "subject=Cut"])
            env.update(QOR_EMAILSYS=mailer, QORMAILER=QORMAILER, RECORD=record)
            qormail = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env)
            try:
                qormail.stdin.write(body)
                qormail.stdin.close()
                deadline = time.monotonic() + RUN_SECONDS
                while not os.path.exists(record + ".mailer") and time.monotonic() < deadline:
                    time.sleep(0.02)
                time.sleep(0.1)
                self.assertIsNone(qormail.poll(), "the hand-off ended before the kill")
            finally:
                os.kill(qormail.pid, signal.SIGKILL)
                qormail.wait(timeout=RUN_SECONDS)
            open(record + ".go", "w").close()
            with open(record + ".mailer") as f:
                mailer_pid = int(f.read())
            deadline = time.monotonic() + RUN_SECONDS
            while still_running(mailer_pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            with open(record + ".err", "rb") as f:
                self.assertIn(b"cut short", f.read())
        # A message sent after the cut one is the one that arrives, and the only one.
        result = run_qormail(self.mta, "mailer", ["ann@example.com", "subject=After"], b"x\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        [message] = self.mta.take_messages(1)
        self.assertEqual(message["subject"], "After")
        time.sleep(0.5)
        self.assertEqual(self.mta.raw_messages(), [])


if __name__ == "__main__":
    unittest.main()
