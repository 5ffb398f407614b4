"""Addresses, names and the session against a private Postfix with its strict checks on
(RFC 821 envelopes, HELO required and fully qualified, sender and recipient fully qualified):
display names that need quoting arrive as one address with their name decoded, on both roads;
malformed addresses are refused before anything reaches the server; the greeting and the
default sender name the host acceptably without any setting; a sender the server refuses at
RCPT time is named as the culprit with the server's words, and the dialogue ends with QUIT;
every message has a Message-ID and its address lines are folded near 78 columns."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import (QORMAIL, RUN_SECONDS, PostfixInstance,  # noqa: E402
                           clean_environment, run_qormail)


def smtp_words(mta, *system):
    return [QORMAIL, "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1",
            "-o", "EMAILPORT=%d" % mta.port] + list(system)


def run(command, stdin=b"line\n"):
    return subprocess.run(command, input=stdin, capture_output=True, env=clean_environment(),
                          timeout=RUN_SECONDS)


def addresses(header):
    return [(a.display_name, a.addr_spec) for a in header.addresses] if header else []


class PostfixEnvelope(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = PostfixInstance()  # HELO must be fully qualified too

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()

    def tearDown(self):
        for path in self.mta.message_files():
            os.unlink(path)

    def test_display_names_arrive_as_one_address_on_both_roads(self):
        cases = [
            ('"Doe, John" <jd@example.com>', [("Doe, John", "jd@example.com")]),
            ('"John \\"JD\\" Doe" <x@example.com>', [('John "JD" Doe', "x@example.com")]),
            ('"Müller, Jürgen" <j@example.com>', [("Müller, Jürgen", "j@example.com")]),
            ('John Q. Public <jq@example.com>', [("John Q. Public", "jq@example.com")]),
            ("('\"Roe, Ann\" <ann@example.com>' 'bob@example.com')",
             [("Roe, Ann", "ann@example.com"), ("", "bob@example.com")]),
            ('"a <b> c" <abc@example.com>', [("a <b> c", "abc@example.com")]),
        ]
        for road in ("smtp", "mailer"):
            for to, expected in cases:
                with self.subTest(road=road, to=to):
                    result = run_qormail(self.mta, road, ["", "to=" + to, "subject=names"],
                                         b"body\n")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # One copy per recipient, each with its own Delivered-To.
                    messages = self.mta.take_messages(len(expected))
                    for message in messages:
                        self.assertEqual(addresses(message["to"]), expected)
                    self.assertEqual(sorted(m["delivered-to"] for m in messages),
                                     sorted(a for _, a in expected))

    def test_sender_names_on_the_smtp_road(self):
        cases = [
            ('"Doe, John" <jd@example.com>', "jd@example.com", ("Doe, John", "jd@example.com")),
            ('"Müller, Jürgen" <mj@example.com>', "mj@example.com",
             ("Müller, Jürgen", "mj@example.com")),
        ]
        for value, envelope, shown in cases:
            with self.subTest(value=value):
                command = smtp_words(self.mta, "-o", "EMAILHELO=client.qormail.test")
                result = run(command + ["ann@example.com", "from=" + value,
                                        "replyto=" + value, "cc=" + value])
                self.assertEqual(result.returncode, 0, result.stderr)
                message = self.mta.take_messages(2)[0]  # to ann and, as cc, to the sender
                self.assertEqual(message["return-path"], "<%s>" % envelope)
                for name in ("from", "reply-to", "cc"):
                    self.assertEqual(addresses(message[name]), [shown], name)
                raw = bytes(message)
                self.assertTrue(all(b < 0x80 for b in raw.split(b"\n\n", 1)[0]), raw)

    def test_malformed_addresses_are_refused_before_anything_is_sent(self):
        cases = [
            ("to=a@b.example NOTIFY=NEVER", "a@b.example NOTIFY=NEVER"),
            ("to=<a@b.example, evil@x.example>", "a@b.example, evil@x.example"),
            ("to=<<a@b.example>", "<a@b.example"),
            ("to=<@evil.example:a@b.example>", "@evil.example:a@b.example"),
            ("from=two words@example.com", "two words@example.com"),
        ]
        before = len(self.mta.log_text().splitlines())
        for option, named in cases:
            with self.subTest(option=option):
                command = smtp_words(self.mta, "-o", "EMAILHELO=client.qormail.test")
                result = run(command + ["", option] + ([] if option.startswith("to=")
                                                       else ["to=ann@example.com"]))
                self.assertNotEqual(result.returncode, 0)
                last = result.stderr.decode().strip().splitlines()[-1]
                self.assertIn("RC_BADADDR", last)
                self.assertIn(named, last)
        self.assertEqual(self.mta.message_files(), [])
        self.assertNotIn("connect from", "\n".join(self.mta.log_text().splitlines()[before:]))

    def test_greeting_and_default_sender_pass_the_strict_checks_unset(self):
        result = run(smtp_words(self.mta) + ["ann@example.com", "subject=default names"])
        self.assertEqual(result.returncode, 0, result.stderr + self.mta.log_text()[-2000:].encode())
        [message] = self.mta.take_messages(1)
        sender = message["return-path"].strip("<>")
        domain = sender.rsplit("@", 1)[1]
        self.assertTrue(domain.startswith("[") or "." in domain, sender)
        self.assertRegex(message["message-id"], r"^<\d+\.\d+\.[0-9a-f]+@[^>]+>$")
        self.assertTrue(message["message-id"].endswith("@%s>" % domain))

    def test_a_sender_refused_at_rcpt_is_named_with_the_reply_and_the_dialogue_ends_with_quit(self):
        command = smtp_words(self.mta, "-o", "EMAILHELO=client.qormail.test")
        result = run(command + ["ann@example.com", "from=root@vm"])
        self.assertNotEqual(result.returncode, 0)
        stderr = result.stderr.decode()
        self.assertIn("root@vm", stderr)
        self.assertNotIn("ann@example.com is not valid", stderr)
        last = stderr.strip().splitlines()[-1]
        self.assertRegex(last, r"refused the request: 5\d\d .*root@vm")
        # The server logs the end of the session once it has seen it: wait for that, bounded.
        deadline = time.monotonic() + 10
        ended = re.compile(r"disconnect from .* rcpt=0/1 ")
        while not ended.search(self.mta.log_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.mta.log_text()
        self.assertIn("Sender address rejected", log)
        self.assertRegex(log, r"disconnect from .* rcpt=0/1 quit=1")
        self.assertNotIn("lost connection", log)
        self.assertEqual(self.mta.message_files(), [])

    def test_a_subject_with_control_characters_is_refused_on_both_roads(self):
        for road in ("smtp", "mailer"):
            for subject in ("x\r\nBcc: evil@example.com", "bell\x07"):
                with self.subTest(road=road, subject=subject):
                    result = run_qormail(self.mta, road, ["ann@example.com", "subject=" + subject],
                                         b"body\n")
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("SUBJECT", result.stderr.decode().strip().splitlines()[-1])
        self.assertEqual(self.mta.message_files(), [])

    def test_an_ascii_session_encodes_what_a_header_cannot_carry(self):
        for subject in ("Grüße aus Köln", "price =?not a word?="):
            with self.subTest(subject=subject):
                result = run_qormail(self.mta, "smtp", ["ann@example.com", "subject=" + subject,
                                                        "encoding=US-ASCII",
                                                        "to=\"Jürgen\" <j@example.com>"], b"body\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = self.mta.take_messages(1)
                self.assertEqual(message["subject"], subject)
                self.assertEqual(addresses(message["to"]), [("Jürgen", "j@example.com")])
                head = bytes(message).split(b"\n\n", 1)[0]
                self.assertTrue(all(b < 0x80 for b in head), head)

    def test_address_lists_fold_near_78_columns(self):
        to = " ".join("'\"Recipient Number %d\" <r%d@example.com>'" % (i, i) for i in range(12))
        command = smtp_words(self.mta, "-o", "EMAILHELO=client.qormail.test")
        result = run(command + ["", "to=(%s)" % to])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.mta.wait_for_messages(12)
        raw = self.mta.raw_messages()[0]
        header = raw.split(b"\n\n", 1)[0].decode()
        to_lines = re.search(r"^To:.*?(?=^\S)", header, re.M | re.S).group(0).splitlines()
        self.assertGreater(len(to_lines), 3)
        self.assertTrue(all(len(line) <= 78 for line in to_lines), to_lines)
        message = self.mta.take_messages(12)[0]
        self.assertEqual(len(message["to"].addresses), 12)


if __name__ == "__main__":
    unittest.main()
