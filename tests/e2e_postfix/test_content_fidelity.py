"""What arrives is what was written, on a strict Postfix and read back with Python's email: the
body without an added line, long lines, NUL bytes and lone CRs in the body decoded byte for byte
with every wire line within 998 bytes, an emptied ATTACH directive leaving a message without
attachments, text that its ENCODING or OUTENCODING cannot hold never arriving with "?" in
place of its characters, and 8-bit text reaching a server without 8BITMIME 7-bit, on both roads
where both roads are concerned."""
import hashlib
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import PostfixInstance, run_qormail, start_postfix  # noqa: E402

# Long-line shapes: (label, text of the lines, one line per list item).
LONG_LINE_SHAPES = [
    ("blanks", ["".join("word%d " % i for i in range(400)), "short"]),
    ("no blank", ["x" * 5000]),
    ("csv fields", ["".join("f%d," % i for i in range(900))]),
    ("multi-byte letters", ["日本語テキスト" * 120, "end"]),
    ("exactly 998", ["y" * 998]),
    ("NUL byte", ["before\x00after"]),
    ("long and NUL", ["\x00" + "n" * 1500]),
    ("lone CR", ["progress 10%\rprogress 20%", "done"]),
]


def body_text(lines):
    return "".join(line + "\n" for line in lines)


def wire_lines_fit(raw):
    return max(len(line) for line in raw.split(b"\n")) <= 998


class ContentFidelity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = start_postfix()
        cls.folder = tempfile.TemporaryDirectory(prefix="qor-content-")

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()
        cls.folder.cleanup()

    def setUp(self):
        for path in self.mta.message_files():
            os.unlink(path)

    def deliver(self, road, args, stdin):
        """The one message qormail delivers on `road`: its raw bytes and its parsed form."""
        result = run_qormail(self.mta, road, ["ann@example.com"] + args, stdin)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.mta.wait_for_messages(1)
        [raw] = self.mta.raw_messages()
        [message] = self.mta.take_messages(1)
        return raw, message

    def send(self, road, args, stdin):
        return self.deliver(road, args, stdin)[1]

    def test_single_part_body_arrives_without_an_added_line(self):
        for road in ("smtp", "mailer"):
            for text in ["one line\n", "first\n\nthird\n", "ends with blank\n\n", ""]:
                with self.subTest(road=road, text=text):
                    message = self.send(road, ["subject=exact"], text.encode())
                    self.assertEqual(message.get_body(("plain",)).get_content(), text)

    def test_multipart_body_keeps_its_last_line_end(self):
        path = os.path.join(self.folder.name, "n.txt")
        with open(path, "w") as f:
            f.write("note\n")
        for road in ("smtp", "mailer"):
            with self.subTest(road=road):
                message = self.send(road, ["attach=" + path], b"body line\n")
                self.assertEqual(message.get_body(("plain",)).get_content(), "body line\n")
                [part] = list(message.iter_attachments())
                self.assertEqual(part.get_content(), "note\n")

    def test_long_line_shapes_in_the_body(self):
        for road in ("smtp", "mailer"):
            for label, lines in LONG_LINE_SHAPES:
                text = body_text(lines)
                data = text.encode("utf-8")
                with self.subTest(road=road, shape=label, where="body"):
                    raw, message = self.deliver(road, ["subject=" + label], data)
                    self.assertTrue(wire_lines_fit(raw))
                    body = message.get_body(("plain",))
                    self.assertEqual(body.get_payload(decode=True).replace(b"\r\n", b"\n"), data)

    def test_long_lines_mode_keeps_lines_as_they_are(self):
        line = "z" * 1200
        result = run_qormail(self.mta, "smtp", ["ann@example.com", "flags=L"],
                             (line + "\n").encode())
        # A strict server refuses lines over its limit; what matters is that none was cut.
        if result.returncode == 0:
            [message] = self.mta.take_messages(1)
            self.assertEqual(message.get_body(("plain",)).get_content(), line + "\n")
        else:
            self.assertEqual(self.mta.message_files(), [])

    def test_an_emptied_attach_directive_leaves_no_attachment(self):
        path = os.path.join(self.folder.name, "notes.txt")
        with open(path, "w") as f:
            f.write("removed\n")
        records = ("!EM_ATTACH!%s\nkept line\n!EM_ATTACH!\nlast line\n" % path).encode()
        for road in ("smtp", "mailer"):
            with self.subTest(road=road):
                message = self.send(road, [], records)
                self.assertFalse(message.is_multipart())
                self.assertEqual(message.get_content(), "kept line\nlast line\n")

    def connections(self):
        # The daemons write the log as they go: a connection of the case before may still be
        # on its way into it, so the count is taken once it holds still.
        count = -1
        for _ in range(50):
            now = self.mta.log_text().count(": connect from")
            if now == count:
                return now
            count = now
            time.sleep(0.1)
        return count

    def test_malformed_and_composite_types_are_refused_before_connecting(self):
        malformed = [
            "multipart/mixed", "message/rfc822", "Multipart/Alternative; boundary=x",
            'text/plain; charset="utf-8', "text/plain; charset=utf-8; charset=iso-8859-1",
            "text", "text/", "/plain", "text/pl ain", "text/plain; =x", "text/plain; name",
            'text/plain; name="a"b"',
        ]
        path = os.path.join(self.folder.name, "typed.txt")
        with open(path, "w") as f:
            f.write("typed\n")
        # The same checks hold for an attachment's own type (a composite one is its business).
        attached = [t for t in malformed if not t.lower().startswith(("multipart", "message"))]
        options = ["type='%s'" % t.replace("'", "''") for t in malformed] + [
            "attach=('%s' TYPE='%s')" % (path, t.replace("'", "''")) for t in attached[:4]]
        for road in ("smtp", "mailer"):
            for option in options:
                with self.subTest(road=road, option=option):
                    self.setUp()
                    before = self.connections()
                    result = run_qormail(self.mta, road, ["ann@example.com", option], b"body\n")
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(self.connections(), before)
                    self.assertEqual(self.mta.message_files(), [])

    def test_well_formed_types_and_the_empty_type(self):
        cases = [
            ("''", "text/plain", None),
            ("'text/html; charset=utf-8'", "text/html", "utf-8"),
            ("'text/plain; format=flowed'", "text/plain", "utf-8"),
            ("'TEXT/CSV; header=\"present\"'", "text/csv", "utf-8"),
        ]
        for road in ("smtp", "mailer"):
            for option, content_type, charset in cases:
                with self.subTest(road=road, type=option):
                    raw, message = self.deliver(road, ["type=" + option], b"a,b\n")
                    body = message.get_body(("plain", "html")) or message
                    self.assertEqual(body.get_content_type(), content_type)
                    self.assertEqual(body.get_content(), "a,b\n")
                    self.assertLessEqual(raw.lower().count(b"charset="), 1)
                    if charset:
                        self.assertEqual(body.get_content_charset(), charset)

    def test_text_its_encoding_cannot_hold_is_refused_or_arrives_whole(self):
        # (case, options, body): each holds a character the named encoding lacks. Whatever the
        # road, the reader never gets "?" in its place: the SMTP road refuses before it connects.
        path = os.path.join(self.folder.name, "words.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("caf\u00e9 \u65e5\u672c\n")
        not_sjis = os.path.join(self.folder.name, "not-sjis.txt")
        with open(not_sjis, "wb") as f:
            f.write(b"ok \x82 \xff\xfe end\n")
        cases = [
            ("body as latin1", ["encoding=latin1"], "\u65e5\u672c ok\n", None),
            ("subject as latin1", ["encoding=latin1", "subject=\u65e5\u672c"], "plain\n", None),
            ("display name as latin1", ["encoding=latin1", "cc=\u65e5\u672c <bo@example.com>"],
             "plain\n", None),
            ("body as us-ascii", ["encoding=us-ascii"], "caf\u00e9\n", None),
            ("body as iso-2022-jp", ["encoding=iso-2022-jp"], "caf\u00e9 \u65e5\n", None),
            ("attachment out as latin1", ["attach=('%s' OUTENCODING='latin1')" % path], "b\n",
             "caf\u00e9 \u65e5\u672c\n"),
            ("attachment out as Shift_JIS", ["attach=('%s' OUTENCODING='Shift_JIS')" % path],
             "b\n", "caf\u00e9 \u65e5\u672c\n"),
            # Bytes that are not Shift_JIS: read, they would become U+FFFD.
            ("attachment not in its ENCODING",
             ["attach=('%s' ENCODING='Shift_JIS' OUTENCODING='UTF-8')" % not_sjis], "b\n",
             "(arrives only as written)"),
        ]
        for road in ("smtp", "mailer"):
            for label, options, body, attached in cases:
                with self.subTest(road=road, case=label):
                    self.setUp()
                    before = self.connections()
                    result = run_qormail(self.mta, road, ["ann@example.com"] + options,
                                         body.encode())
                    if result.returncode != 0:
                        self.assertEqual(self.mta.message_files(), [])
                        if road == "smtp":
                            self.assertIn(b"RC_BADVALUE", result.stderr)
                            self.assertEqual(self.connections(), before)
                        continue
                    self.assertEqual(road, "mailer", "the SMTP road sent it")
                    self.mta.wait_for_messages(1)
                    [message] = self.mta.take_messages(1)
                    self.assertEqual(message.get_body(("plain",)).get_content(), body)
                    subject = [o[len("subject="):] for o in options if o.startswith("subject=")]
                    if subject:
                        self.assertEqual(message["subject"], subject[0])
                    copied = [o[len("cc="):] for o in options if o.startswith("cc=")]
                    if copied:
                        self.assertEqual(message["cc"], copied[0])
                    if attached is not None:
                        [part] = list(message.iter_attachments())
                        self.assertEqual(part.get_content().replace("\r\n", "\n"), attached)
        # Text the encoding holds, question marks of its own included, still goes.
        message = self.send("smtp", ["encoding=latin1", "subject=why? caf\u00e9"],
                            "? caf\u00e9 ?\n".encode())
        text = message.get_body(("plain",)).get_content().replace("\r\n", "\n")
        self.assertEqual(text, "? caf\u00e9 ?\n")
        self.assertEqual(message["subject"], "why? caf\u00e9")

    def test_eight_bit_text_to_a_server_without_8bitmime_goes_as_base64(self):
        # A Postfix that answers EHLO without 8BITMIME: the body and a text part that hold
        # 8-bit text reach it 7-bit, and the reader decodes exactly the text written.
        path = os.path.join(self.folder.name, "grusse.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("Gr\u00fc\u00dfe\n\u65e5\u672c\n")
        mta = PostfixInstance(extra_settings={"smtpd_discard_ehlo_keywords": "8bitmime"})
        try:
            cases = [
                ("body", [], "K\u00f6ln \u65e5\u672c\n", None),
                ("text part", ["attach=" + path], "plain\n", "Gr\u00fc\u00dfe\n\u65e5\u672c\n"),
                ("Shift_JIS body", ["encoding=Shift_JIS"], "\u65e5\u672c\u8a9e\n", None),
            ]
            for label, options, body, attached in cases:
                with self.subTest(case=label):
                    result = run_qormail(mta, "smtp", ["-o", "EMAILEHLO=YES", "ann@example.com"]
                                         + options, body.encode())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    mta.wait_for_messages(1)
                    [raw] = mta.raw_messages()
                    [message] = mta.take_messages(1)
                    text = raw[raw.index(b"\nMIME-Version:"):]
                    self.assertTrue(all(b < 128 for b in text), text[:400])
                    got = message.get_body(("plain",)).get_content().replace("\r\n", "\n")
                    self.assertEqual(got, body)
                    if attached is not None:
                        [part] = list(message.iter_attachments())
                        self.assertEqual(part.get_content().replace("\r\n", "\n"), attached)
        finally:
            mta.stop()

    def test_a_binary_body_is_refused_before_anything_is_sent(self):
        blob = bytes(range(256)) * 4
        for road in ("smtp", "mailer"):
            for option in ("type=application/octet-stream", "TYPE='image/png'"):
                with self.subTest(road=road, type=option):
                    before = self.connections()
                    result = run_qormail(self.mta, road, ["ann@example.com", option], blob)
                    self.assertEqual(result.returncode, 64, result.stderr)
                    self.assertIn(b"attach=", result.stderr)
                    self.assertEqual(self.connections(), before)
                    self.assertEqual(self.mta.message_files(), [])


if __name__ == "__main__":
    unittest.main()
