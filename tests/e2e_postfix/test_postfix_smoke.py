"""The private Postfix fixture on both roads: a plain message sent by qormail over SMTP and
through the instance's own sendmail arrives with its recipient, subject and body intact."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import run_qormail, start_postfix  # noqa: E402


class PostfixSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = start_postfix()

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()

    def test_plain_message_on_both_roads(self):
        for road in ("smtp", "mailer"):
            with self.subTest(road=road):
                result = run_qormail(self.mta, road, ["ann@example.com", "subject=Smoke " + road],
                                     b"first line\nsecond line\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = self.mta.take_messages(1)
                self.assertEqual([a.addr_spec for a in message["to"].addresses],
                                 ["ann@example.com"])
                self.assertEqual(message["subject"], "Smoke " + road)
                self.assertEqual(message["delivered-to"], "ann@example.com")
                self.assertIn("first line\nsecond line\n", message.get_body(("plain",)).get_content())


if __name__ == "__main__":
    unittest.main()
