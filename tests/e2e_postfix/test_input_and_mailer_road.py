"""What qormail takes from its input and what the mailer road carries, delivered by a private
Postfix (over SMTP, and through its sendmail behind qormailer) and read back with Python's email:
a Latin-1 input converted with --input-encoding (and refused without it, nothing delivered), an
input encoding whose lines do not end in the byte LF (UTF-16) refused at the start, a UTF-8 byte
order mark before the first line read away,
display names in double quotes alone and in lists, the From address of QORMAILER_FROM, a long
content type on an attachment, and sendmail's "try again later" (a message over the size
limit) giving qormail's exit status 75."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import (PostfixInstance, clean_environment, mailer_road, run_qormail,  # noqa: E402
                           start_postfix, QORMAIL, RUN_SECONDS)

DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"


class InputAndMailerRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = start_postfix()

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()

    def test_latin1_input_is_converted_or_refused_on_both_roads(self):
        latin1 = "!EM_SUBJECT!Café crème\nGrüße aus Köln\nzweite Zeile\n".encode("latin-1")
        for road in ("smtp", "mailer"):
            with self.subTest(road=road, encoding="latin1"):
                result = run_qormail(self.mta, road, ["--input-encoding", "latin1",
                                                      "ann@example.com"], latin1)
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = self.mta.take_messages(1)
                self.assertEqual(message["subject"], "Café crème")
                self.assertEqual(message.get_body(("plain",)).get_content(),
                                 "Grüße aus Köln\nzweite Zeile\n")
            with self.subTest(road=road, encoding="none"):
                refused = run_qormail(self.mta, road, ["ann@example.com", "subject=Refused"],
                                      b"valid first line\n" + latin1)
                self.assertEqual(refused.returncode, 65, refused.stderr)
                self.assertIn(b"line 2 of the input is not valid UTF-8", refused.stderr)
                # The same for a value on the command line, with or without the option.
                refused = run_qormail(self.mta, road, ["--input-encoding", "latin1",
                                                       "ann@example.com",
                                                       "subject=Café".encode("latin-1")], b"x\n")
                self.assertEqual(refused.returncode, 65, refused.stderr)
                self.assertIn(b"subject=Caf\\xE9 is not valid UTF-8", refused.stderr)
                # A message sent after it is the only one that arrives.
                after = run_qormail(self.mta, road, ["ann@example.com", "subject=After"], b"x\n")
                self.assertEqual(after.returncode, 0, after.stderr)
                [message] = self.mta.take_messages(1)
                self.assertEqual(message["subject"], "After")

    def test_a_byte_order_mark_before_the_first_line_is_no_text_of_it(self):
        # Editors put one before a UTF-8 file: without it read away, a directive on the first
        # line would be body text with an invisible character before it. Only the first line's.
        bom = b"\xef\xbb\xbf"
        cases = [
            ("directive", bom + b"!EM_SUBJECT!Marked\nbody line\n", "Marked", "body line\n"),
            ("text", bom + b"first line\n" + bom + b"second\n", None,
             "first line\n\ufeffsecond\n"),
        ]
        for road in ("smtp", "mailer"):
            for options in ([], ["--input-encoding", "UTF-8"]):
                for label, stdin, subject, body in cases:
                    with self.subTest(road=road, options=options, case=label):
                        result = run_qormail(self.mta, road, options + ["ann@example.com"], stdin)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.mta.wait_for_messages(1)
                        [message] = self.mta.take_messages(1)
                        self.assertEqual(message["subject"], subject)
                        got = message.get_body(("plain",)).get_content().replace("\r\n", "\n")
                        self.assertEqual(got, body)

    def test_an_input_encoding_whose_lines_do_not_end_in_lf_is_refused_at_the_start(self):
        # qormail splits its input at the byte LF; in UTF-16 the lines after the first would be
        # read shifted by a byte, so the encoding is refused before anything is read or sent.
        text = "!EM_SUBJECT!Grüße\nerste Zeile\nzweite Zeile\n"
        for road in ("smtp", "mailer"):
            for name, codec in (("UTF-16", "utf-16"), ("UTF-16LE", "utf-16-le"),
                                ("UTF-32", "utf-32")):
                with self.subTest(road=road, encoding=name):
                    result = run_qormail(self.mta, road, ["--input-encoding", name,
                                                          "ann@example.com"], text.encode(codec))
                    self.assertEqual(result.returncode, 64, result.stderr)
                    self.assertIn(b"iconv -f " + name.encode(), result.stderr)
                    self.assertEqual(self.mta.message_files(), [])

    def test_display_names_and_the_from_address_through_sendmail(self):
        cases = [
            ("alone", "'\"Müller, Jürgen\" <j@example.com>'",
             [("Müller, Jürgen", "j@example.com")]),
            ("in a list", "('\"Müller, Jürgen\" <j@example.com>' 'b@example.com'"
                          " '\"Doe, \\\"JD\\\" John\" <jd@example.com>')",
             [("Müller, Jürgen", "j@example.com"), ("", "b@example.com"),
              ('Doe, "JD" John', "jd@example.com")]),
        ]
        _, _, env = mailer_road(self.mta)
        env["QORMAILER_FROM"] = '"Qor, Mail" <robot@client.qormail.test>'
        for what, to, expected in cases:
            with self.subTest(what):
                result = subprocess.run([QORMAIL, "", "to=" + to, "from=ignored@x.example",
                                         "subject=Names"], input=b"body\n", capture_output=True,
                                        env=env, timeout=RUN_SECONDS)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.count(b"are not passed to the mailer"), 1)
                messages = self.mta.take_messages(len(expected))
                message = messages[0]
                self.assertEqual([(a.display_name, a.addr_spec) for a in message["to"].addresses],
                                 expected)
                self.assertEqual(sorted(m["delivered-to"] for m in messages),
                                 sorted(address for _, address in expected))
                [sender] = message["from"].addresses
                self.assertEqual((sender.display_name, sender.addr_spec),
                                 ("Qor, Mail", "robot@client.qormail.test"))
                self.assertEqual(message["return-path"], "<robot@client.qormail.test>")

    def test_a_display_name_given_bare_on_the_command_line_on_both_roads(self):
        # The shell hands qormail "Müller, Jürgen" <j@example.com>: a value that only begins
        # with a quote is quoted as a whole for the statement, so it stays one address.
        for road in ("smtp", "mailer"):
            with self.subTest(road=road):
                result = run_qormail(self.mta, road, ["", 'to="Müller, Jürgen" <j@example.com>',
                                                      "subject=Bare"], b"body\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = self.mta.take_messages(1)
                self.assertEqual([(a.display_name, a.addr_spec) for a in message["to"].addresses],
                                 [("Müller, Jürgen", "j@example.com")])
                self.assertEqual(message["delivered-to"], "j@example.com")

    def test_a_long_content_type_fits_on_both_roads(self):
        with tempfile.TemporaryDirectory(prefix="qor-docx-") as folder:
            path = os.path.join(folder, "report.docx")
            with open(path, "wb") as f:
                f.write(b"PK\x03\x04 not really a document \x00\xff")
            name = "Quarterly report for the board, with every figure of the year " * 2
            for road in ("smtp", "mailer"):
                with self.subTest(road=road):
                    attach = "attach=('%s' TYPE='%s' NAME='%s')" % (path, DOCX, name.strip())
                    result = run_qormail(self.mta, road, ["ann@example.com", attach], b"see it\n")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    [message] = self.mta.take_messages(1)
                    [part] = list(message.iter_attachments())
                    self.assertEqual(part.get_content_type(), DOCX)
                    self.assertEqual(part.get_payload(decode=True),
                                     b"PK\x03\x04 not really a document \x00\xff")


class SendmailTryAgainLater(unittest.TestCase):
    def test_message_over_the_size_limit_gives_exit_status_75(self):
        with PostfixInstance(require_fqdn_helo=False,
                             extra_settings={"message_size_limit": "4000"}) as mta:
            result = run_qormail(mta, "mailer", ["ann@example.com"], (b"x" * 80 + b"\n") * 100)
            self.assertEqual(result.returncode, 75, result.stderr)
            self.assertIn(b"message file too big", result.stderr)
            self.assertEqual(mta.message_files(), [])


if __name__ == "__main__":
    unittest.main()
