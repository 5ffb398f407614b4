"""The mailer road into a real Postfix through its sendmail: a large body and attachment arrive
byte for byte (qormailer streams them), and a qormail killed while it hands a message to the
mailer gets nothing delivered: a message sent after it is the only one that arrives."""
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e_mailer"))
from mailer_support import kill_during_hand_off  # noqa: E402
from postfix_roads import qormail_command, run_qormail, start_postfix  # noqa: E402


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
        command, env = qormail_command(self.mta, "mailer", ["ann@example.com", "subject=Cut"])
        with tempfile.TemporaryDirectory(prefix="qor-postfix-") as folder:
            self.assertIn(b"cut short", kill_during_hand_off(command, env, body, folder))
        # A message sent after the cut one is the one that arrives, and the only one.
        result = run_qormail(self.mta, "mailer", ["ann@example.com", "subject=After"], b"x\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        [message] = self.mta.take_messages(1)
        self.assertEqual(message["subject"], "After")
        time.sleep(0.5)
        self.assertEqual(self.mta.raw_messages(), [])


if __name__ == "__main__":
    unittest.main()
