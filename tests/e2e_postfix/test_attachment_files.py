"""Attachments as a hostile user, file and process would hand them over, on a strict Postfix:
names that could smuggle a second parameter or need encoding arrive as exactly the one name
given (as NAME=, as EXT= or as the file's own name), for Python's email with policy=default and
compat32, on both roads; long lines, NUL bytes and lone CRs in a text attachment arrive byte for
byte on both roads, and so do the bytes of a file of no known type that holds a NUL; a pipe, a
FIFO and a process substitution are read once and arrive whole; a device, a socket and a folder
are refused before the connection; a file that grows while the message is sent sends none of its
growth."""
import email
import email.policy
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_roads import qormail_command, run_qormail, start_postfix, RUN_SECONDS  # noqa: E402

HOSTILE_NAMES = [
    'report.pdf"; filename="evil.exe',
    'a";b.txt',
    'back\\slash.txt',
    'ends with backslash\\',
    "semi;colon=equals.txt",
    "=?utf-8?q?looks_encoded?=.txt",
    "Größe – Übersicht.txt",
    "日本語のファイル名.txt",
    "x" * 57 + ".txt",
    "ü" * 28 + ".txt",
    "ü" * 400 + ".txt",
    'q"' * 300 + ".txt",
    "plain name (1).txt",
]

LONG_LINE_SHAPES = [
    ("blanks", "".join("word%d " % i for i in range(400)) + "\nshort\n"),
    ("no blank", "x" * 5000 + "\n"),
    ("csv fields", "".join("f%d," % i for i in range(900)) + "\n"),
    ("multi-byte letters", "日本語テキスト" * 120 + "\nend\n"),
    ("exactly 998", "y" * 998 + "\n"),
    ("NUL byte", "before\x00after\n"),
    ("lone CR", "progress 10%\rprogress 20%\ndone\n"),
    ("no last line end", "a" * 1200),
]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class AttachmentFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mta = start_postfix()
        cls.holder = tempfile.TemporaryDirectory(prefix="qor-attach-")
        cls.folder = cls.holder.name

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()
        cls.holder.cleanup()

    def setUp(self):
        for path in self.mta.message_files():
            os.unlink(path)

    def path(self, name, data=None):
        path = os.path.join(self.folder, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def deliver(self, road, args, stdin=b"body\n", leading=(), **kwargs):
        result = run_qormail(self.mta, road, list(leading) + ["ann@example.com"] + args, stdin,
                             **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.mta.wait_for_messages(1)
        [raw] = self.mta.raw_messages()
        self.mta.take_messages(1)
        return raw

    def connections(self):
        return self.mta.log_text().count(": connect from")

    def test_hostile_names_arrive_as_the_one_name_given(self):
        data = b"the same bytes\n"
        source = self.path("data.txt", data)
        stem = self.path("plain", data)  # no extension of its own
        own = os.path.join(self.folder, "own")
        os.mkdir(own)

        def quoted(text):
            return "'%s'" % text.replace("'", "''")

        def ways(name):
            # (how the name is given, the ATTACH value, the names the reader may show)
            given = [
                ("NAME=", "(%s NAME=%s)" % (quoted(source), quoted(name)), (name, name + ".txt")),
                ("EXT=", "(%s EXT=%s)" % (quoted(stem), quoted(name)), ("plain." + name,)),
            ]
            if len(name.encode()) <= 255:  # the longest name a file can have
                own_file = os.path.join(own, name)
                with open(own_file, "wb") as f:
                    f.write(data)
                given.append(("the file's own name", "(%s)" % quoted(own_file),
                              (name, name + ".txt")))
            return given

        for name in HOSTILE_NAMES:
            for way, value, names in ways(name):
                for road in ("smtp", "mailer"):
                    with self.subTest(road=road, given=way, name=name):
                        raw = self.deliver(road, ["attach=" + value])
                        self.check_one_name(raw, names, data)

    def check_one_name(self, raw, names, data):
        """One attachment, shown by both policies as one of `names`, its bytes `data`."""
        self.assertTrue(all(b < 128 for b in raw.split(b"\n\n", 1)[0]))
        self.assertLessEqual(max(len(line) for line in raw.split(b"\n")), 998)
        for policy in (email.policy.default, email.policy.compat32):
            message = email.message_from_bytes(raw, policy=policy)
            parts = [p for p in message.walk() if p.get_filename() is not None]
            self.assertEqual(len(parts), 1)
            shown = parts[0].get_filename()
            self.assertIn(shown, names, policy)
            self.assertEqual(parts[0].get_payload(decode=True).replace(b"\r\n", b"\n"), data)
            # The name parameter of old readers says the same.
            if policy is email.policy.default:
                self.assertEqual(parts[0]["content-type"].params.get("name"), shown)

    def test_long_line_shapes_in_a_text_attachment(self):
        for road in ("smtp", "mailer"):
            for label, text in LONG_LINE_SHAPES:
                data = text.encode("utf-8")
                source = self.path("shape.txt", data)
                with self.subTest(road=road, shape=label):
                    raw = self.deliver(road, ["attach=" + source])
                    self.assertLessEqual(max(len(line) for line in raw.split(b"\n")), 998)
                    message = email.message_from_bytes(raw, policy=email.policy.default)
                    [part] = list(message.iter_attachments())
                    got = part.get_payload(decode=True).replace(b"\r\n", b"\n")
                    # The SMTP road sends a text file as lines, each with its line end; the
                    # mailer sends the file's bytes.
                    ended = road == "smtp" and not data.endswith(b"\n")
                    self.assertEqual(sha(got), sha(data + b"\n" if ended else data))

    def attachment_bytes(self, raw):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        [part] = list(message.iter_attachments())
        return part.get_payload(decode=True)

    def test_once_readable_files_arrive_whole(self):
        data = bytes(range(256)) * 300  # binary: sent byte for byte
        blob = self.path("blob.bin", data)
        for road in ("smtp", "mailer"):
            with self.subTest(road=road, kind="/dev/stdin from a pipe"):
                if road == "mailer":
                    # The mailer opens the path itself, where /dev/stdin is the message it is
                    # handed: refused, nothing delivered.
                    result = run_qormail(self.mta, road, [
                        "-i", self.path("body.txt", b"the body\n"), "ann@example.com",
                        "attach=('/dev/stdin' TYPE='application/octet-stream')"], data)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"/dev/stdin", result.stderr)
                    self.assertEqual(self.mta.message_files(), [])
                    continue
                producer = subprocess.Popen(["cat", blob], stdout=subprocess.PIPE)
                raw = self.deliver(road, ["attach=('/dev/stdin' TYPE='application/octet-stream')",
                                          "subject=piped"], stdin=producer.stdout,
                                   leading=["-i", self.path("body.txt", b"the body\n")])
                producer.stdout.close()
                producer.wait(RUN_SECONDS)
                self.assertEqual(sha(self.attachment_bytes(raw)), sha(data))
            with self.subTest(road=road, kind="FIFO with one writer"):
                fifo = os.path.join(self.folder, "fifo-" + road)
                os.mkfifo(fifo)
                writer = threading.Thread(target=lambda: open(fifo, "wb").write(data))
                writer.start()
                raw = self.deliver(road, ["attach=('%s' TYPE='application/octet-stream')" % fifo])
                writer.join(RUN_SECONDS)
                os.unlink(fifo)
                self.assertEqual(sha(self.attachment_bytes(raw)), sha(data))
            with self.subTest(road=road, kind="process substitution"):
                command, env = qormail_command(self.mta, road, ["ann@example.com"])
                script = " ".join("'%s'" % w.replace("'", "'\\''") for w in command)
                script += " \"attach=('\"<(cat '%s')\"' TYPE='application/octet-stream')\" </dev/null" % blob
                result = subprocess.run(["bash", "-c", script], capture_output=True, env=env,
                                        timeout=RUN_SECONDS)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.mta.wait_for_messages(1)
                [raw] = self.mta.raw_messages()
                self.mta.take_messages(1)
                self.assertEqual(sha(self.attachment_bytes(raw)), sha(data))

    def test_files_of_no_known_type_holding_nul_arrive_byte_for_byte(self):
        # (file name, bytes): no TYPE= and an extension /etc/mime.types does not know. Bytes with
        # a NUL are no text, whatever they hold otherwise: they arrive exactly as written.
        # Without a NUL the file stays text/plain. A file name without an extension goes out as
        # NAME.txt (on the mailer road typed by that "txt", its bytes sent as they are).
        cases = [
            ("dump.qordat", bytes(range(256)) * 40),
            ("lf only.qordat", b"\x00\n\n\x00\r\n\x7f\n" * 500),
            ("utf-16 words.qordat", "caf\u00e9\n\u65e5\u672c\n".encode("utf-16")),
            ("a-program", b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 8),
        ]
        for road in ("smtp", "mailer"):
            for name, data in cases:
                with self.subTest(road=road, name=name):
                    raw = self.deliver(road, ["attach=" + self.path(name, data)])
                    message = email.message_from_bytes(raw, policy=email.policy.default)
                    [part] = list(message.iter_attachments())
                    if "." in name:
                        self.assertEqual(part.get_content_type(), "application/octet-stream")
                    self.assertEqual(sha(part.get_payload(decode=True)), sha(data))
                    self.assertIn(part.get_filename(), (name, name + ".txt"))
            with self.subTest(road=road, name="text of no known type"):
                raw = self.deliver(road, ["attach=" + self.path("notes.qordat", b"plain\n")])
                message = email.message_from_bytes(raw, policy=email.policy.default)
                [part] = list(message.iter_attachments())
                self.assertEqual(part.get_content_type(), "text/plain")
                self.assertEqual(part.get_content().replace("\r\n", "\n"), "plain\n")

    def test_utf16_text_typed_by_its_name_arrives_byte_for_byte(self):
        # A .txt in UTF-16 or UTF-32 (a byte order mark first, as editors write it) has line
        # feeds two or four bytes wide: sent as lines, they would be cut. With no encoding named
        # it goes as its bytes, labelled utf-16 or utf-32; typed as text by TYPE=, it is refused
        # before connecting.
        text = "caf\u00e9\r\n\u65e5\u672c\r\nend\r\n"
        cases = [("notes16le.txt", text.encode("utf-16"), "utf-16"),  # little-endian, marked
                 ("notes16be.txt", b"\xfe\xff" + text.encode("utf-16-be"), "utf-16"),
                 ("notes32.txt", text.encode("utf-32"), "utf-32")]
        for name, data, charset in cases:
            with self.subTest(name=name):
                raw = self.deliver("smtp", ["attach=" + self.path(name, data)])
                message = email.message_from_bytes(raw, policy=email.policy.default)
                [part] = list(message.iter_attachments())
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_content_type(), "text/plain")
                self.assertEqual(part.get_content_charset(), charset)
                self.assertEqual(sha(part.get_payload(decode=True)), sha(data))
                self.assertEqual(part.get_content(), text)
        before = self.connections()
        result = run_qormail(self.mta, "smtp", [
            "ann@example.com", "attach=('%s' TYPE='text/plain')" % self.path(*cases[0][:2])],
            b"body\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"ATTACH", result.stderr)
        self.assertEqual(self.connections(), before)

    def test_devices_sockets_and_folders_are_refused_before_connecting(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        socket_path = os.path.join(self.folder, "sock")
        listener.bind(socket_path)
        listener.listen(1)
        try:
            for target in ("/dev/zero", "/dev/urandom", socket_path, self.folder):
                for kind in ("", " TYPE='application/octet-stream'"):
                    with self.subTest(target=target, kind=kind):
                        before = self.connections()
                        result = run_qormail(self.mta, "smtp", [
                            "ann@example.com", "attach=('%s'%s)" % (target, kind)], b"body\n")
                        self.assertNotEqual(result.returncode, 0)
                        self.assertIn(target.encode(), result.stderr)
                        self.assertEqual(self.connections(), before)
                        self.assertEqual(self.mta.message_files(), [])
        finally:
            listener.close()

    def test_a_fifo_attached_to_two_messages_is_read_for_each(self):
        fifo = os.path.join(self.folder, "twice")
        os.mkfifo(fifo)

        def two_writers():
            # The second writer comes once the first message is delivered: a writer that opened
            # while the first reader still held the FIFO would write into the same reading.
            for data in (b"first writer\n", b"second writer\n"):
                if data.startswith(b"second"):
                    self.mta.wait_for_messages(1)
                with open(fifo, "wb") as f:
                    f.write(data)

        writer = threading.Thread(target=two_writers)
        writer.start()
        records = ("!EM_ATTACH!%s\none\n!EM_SEND!\n!EM_NEWMSG!\n!EM_ATTACH!%s\ntwo\n" % (fifo, fifo))
        result = run_qormail(self.mta, "smtp", ["ann@example.com"], records.encode())
        writer.join(RUN_SECONDS)
        os.unlink(fifo)
        self.assertEqual(result.returncode, 0, result.stderr)
        got = [self.attachment_bytes(raw) for raw in (self.mta.wait_for_messages(2) and
                                                      self.mta.raw_messages())]
        self.assertEqual(sorted(g.replace(b"\r\n", b"\n") for g in got),
                         [b"first writer\n", b"second writer\n"])

    def test_captures_are_bounded_in_time_and_size(self):
        fifo = os.path.join(self.folder, "no-writer")
        os.mkfifo(fifo)
        big = self.path("big.bin", b"z" * 5000)
        cases = [
            ("a FIFO that no writer opens", ["-o", "EMAILTIMEOUT=0.5"], fifo, None,
             b"no data and no end within 0.5 s"),
            ("a pipe over EMAILATTACHMAX", ["-o", "EMAILATTACHMAX=1K"], "/dev/stdin", big,
             b"more than 1024 bytes"),
            ("an EMAILATTACHMAX that is no size", ["-o", "EMAILATTACHMAX=lots"], "/dev/stdin",
             big, b"EMAILATTACHMAX=lots is not a size"),
        ]
        for label, leading, target, piped, said in cases:
            with self.subTest(label):
                before = self.connections()
                producer = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE) if piped else None
                try:
                    result = run_qormail(self.mta, "smtp", leading + [
                        "-i", self.path("body.txt", b"the body\n"), "ann@example.com",
                        "attach=('%s' TYPE='application/octet-stream')" % target],
                        producer.stdout if producer else b"")
                finally:
                    if producer:
                        producer.stdout.close()
                        producer.wait(RUN_SECONDS)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(target.encode(), result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(self.connections(), before)
        os.unlink(fifo)

    def test_a_line_longer_than_the_reader_holds_arrives_whole(self):
        data = ("ü" * (3 << 19)).encode("utf-8") + b"\nend\n"  # a 3 MiB line
        source = self.path("huge-line.txt", data)
        raw = self.deliver("smtp", ["attach=" + source])
        got = self.attachment_bytes(raw).replace(b"\r\n", b"\n")
        self.assertEqual(sha(got), sha(data))

    def test_a_file_growing_while_sent_sends_none_of_its_growth(self):
        original = b"".join(b"line %d of the log\n" % i for i in range(2000))
        forged = (b"--NEXTPART\nContent-Type: text/html\n\n<p>forged</p>\n"
                  b"--NEXTPART_00\n--nextpart--\n")
        log = self.path("busy.log", original)
        # The FIFO after the log is read once the log has been: its writer grows the log then.
        fifo = os.path.join(self.folder, "trigger")
        os.mkfifo(fifo)

        def grow_then_write():
            with open(fifo, "wb") as f:
                with open(log, "ab") as grow:
                    grow.write(forged * 50)
                f.write(b"trigger\n")

        writer = threading.Thread(target=grow_then_write)
        writer.start()
        raw = self.deliver("smtp", ["attach=('%s' '%s')" % (log, fifo)], stdin=b"body\n")
        writer.join(RUN_SECONDS)
        os.unlink(fifo)
        self.assertNotIn(b"forged", raw)
        message = email.message_from_bytes(raw, policy=email.policy.default)
        parts = list(message.iter_attachments())
        self.assertEqual(len(parts), 2)
        self.assertEqual(parts[0].get_payload(decode=True).replace(b"\r\n", b"\n"), original)
        self.assertEqual(parts[1].get_payload(decode=True).replace(b"\r\n", b"\n"), b"trigger\n")


if __name__ == "__main__":
    unittest.main()
