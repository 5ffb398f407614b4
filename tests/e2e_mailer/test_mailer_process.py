"""The mailer road's processes under a hostile supervisor: a mailer that outlasts its time-out, or
takes none of its input for that long, is ended with everything it started (nothing it would
deliver later arrives, no process is left, qormail's output is not held open), and a qormail killed while it hands a message over leaves
nothing stored and nothing handed off, on the outbox and the sendmail paths alike."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mailer_support import (QORMAIL, RUN_SECONDS, TemporaryFolder, kill_during_hand_off,
                            outbox_messages, still_running, write_script)

SLOW_SENDMAIL = """#!/bin/sh
# Notes its process id, takes its time, then records what it was handed.
echo $$ > "$RECORD.pid"
sleep "${SENDMAIL_DELAY:-0}"
cat > "$RECORD.in"
"""

# Reads none of its input; its child would deliver a second later.
DEAF_MAILER = """#!/bin/sh
(sleep 1; echo late > "$RECORD.late") &
echo $$ $! > "$RECORD.pid"
sleep 30
"""


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QOR_", "QORMAILER_")) and k != "QORROOT"}
    env.update(extra)
    return env


class MailerTimeOut(unittest.TestCase):
    def test_the_time_out_ends_the_mailer_and_the_sendmail_it_started(self):
        with TemporaryFolder() as folder:
            record = os.path.join(folder, "record")
            sendmail = write_script(os.path.join(folder, "sendmail"), SLOW_SENDMAIL)
            env = clean_environment(QORMAILER_SENDMAIL=sendmail, RECORD=record,
                                    SENDMAIL_DELAY="3", QOR_MAILERTIMEOUT="0.3")
            started = time.monotonic()
            # Captured output: a process left holding qormail's output would keep this waiting.
            result = subprocess.run([QORMAIL, "a@example.com", "subject=Late"], input=b"body\n",
                                    capture_output=True, env=env, timeout=RUN_SECONDS)
            self.assertLess(time.monotonic() - started, 2.5, "qormail's output was held open")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(b"RC_MAILER", result.stderr)
            self.assertIn(b"signal 9", result.stderr)
            with open(record + ".pid") as f:
                sendmail_pid = int(f.read())
            time.sleep(max(0.0, started + 3.5 - time.monotonic()))
            self.assertFalse(still_running(sendmail_pid), "the sendmail was left running")
            self.assertFalse(os.path.exists(record + ".in"), "the message was handed off late")


    def test_a_mailer_that_takes_none_of_its_input_is_ended_at_the_time_out(self):
        with TemporaryFolder() as folder:
            record = os.path.join(folder, "record")
            mailer = write_script(os.path.join(folder, "mailer"), DEAF_MAILER)
            env = clean_environment(RECORD=record, QOR_EMAILSYS=mailer,
                                    QOR_MAILERTIMEOUT="0.3")
            body = b"".join(b"line %06d of a body more than a pipe holds\n" % i
                            for i in range(20000))
            started = time.monotonic()
            result = subprocess.run([QORMAIL, "a@example.com", "subject=Deaf"], input=body,
                                    capture_output=True, env=env, timeout=RUN_SECONDS)
            self.assertLess(time.monotonic() - started, 2.5, "qormail waited on the mailer")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(b"took none of its input for 0.3 s", result.stderr)
            with open(record + ".pid") as f:
                pids = [int(word) for word in f.read().split()]
            time.sleep(max(0.0, started + 2.0 - time.monotonic()))
            for pid in pids:
                self.assertFalse(still_running(pid), "a process of the mailer was left running")
            self.assertFalse(os.path.exists(record + ".late"), "the mailer's child delivered late")


class KilledHandOff(unittest.TestCase):
    def test_a_cut_hand_off_is_never_delivered(self):
        body = b"".join(b"line %06d of a long body\n" % i for i in range(100000))  # 2.6 MB
        for path in ("outbox", "sendmail"):
            with self.subTest(path), TemporaryFolder() as folder:
                record = os.path.join(folder, "record")
                outbox = os.path.join(folder, "outbox")
                env = clean_environment(RECORD=record, QORMAILER_OUTBOX=outbox)
                if path == "sendmail":
                    env["QORMAILER_SENDMAIL"] = write_script(os.path.join(folder, "sendmail"),
                                                             SLOW_SENDMAIL)
                said = kill_during_hand_off([QORMAIL, "a@example.com", "subject=Cut"], env, body,
                                            folder)
                self.assertIn(b"cut short", said)
                self.assertEqual(outbox_messages(outbox), [])
                self.assertFalse(os.path.exists(record + ".in"), "the cut message was handed off")


if __name__ == "__main__":
    unittest.main()
