"""qormailer on its own: the message it composes (parsed by Python's email package without
defects), its six words taken as data whatever they hold, its failures, and the hand-off to a
sendmail-compatible program."""
import os
import socket
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mailer_support import (QORMAILER, RUN_SECONDS, TemporaryFolder, attachments, defects,
                            outbox_messages, run_mailer, subject_word)

FAKE_SENDMAIL = """#!/bin/sh
# Records its arguments, one per line, and its standard input; exits with $FAKE_EXIT.
out="$FAKE_RECORD"
: > "$out.args"
for a in "$@"; do printf '%s\\n' "$a" >> "$out.args"; done
cat > "$out.in"
exit "${FAKE_EXIT:-0}"
"""


def qualified_host_name():
    """The host's name as the SMTP road greets with it: the system name when it holds a dot, else
    the resolver's canonical name of it when that holds one, else the system name."""
    def qualified(name):
        return name.find(".") > 0 and not name.endswith(".")
    name = socket.gethostname()
    if qualified(name):
        return name
    try:
        canonical = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM,
                                       flags=socket.AI_CANONNAME)[0][3]
    except OSError:
        return name
    return canonical if qualified(canonical) else name


# A host whose system name is bare ("box") while its resolver knows it as box.example.test: made
# in namespaces of its own (a host name and an /etc/hosts of the test's), as root only.
BARE_HOST = """set -e
mount --bind "$HOSTS" /etc/hosts
hostname box
exec "$@"
"""


def can_make_bare_host():
    if os.geteuid() != 0:
        return False
    try:
        # The probe does what the test does: a bind mount and a host name of its own.
        probe = "mount --bind /etc/hosts /etc/hosts && hostname box"
        return subprocess.run(["unshare", "-mu", "sh", "-c", probe], capture_output=True,
                              timeout=RUN_SECONDS).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@unittest.skipUnless(can_make_bare_host(), "needs root and unshare for a host and hosts file of its own")
class QualifiedHostName(unittest.TestCase):
    def test_a_bare_system_name_gives_way_to_the_resolvers_qualified_name(self):
        with TemporaryFolder() as folder:
            hosts = os.path.join(folder, "hosts")
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost\n127.0.1.1 box.example.test box\n")
            outbox = os.path.join(folder, "outbox")
            words = [subject_word("named host"), "to@example.com", "", "", "", ""]
            environment = dict(os.environ, HOSTS=hosts, QORMAILER_OUTBOX=outbox)
            result = subprocess.run(["unshare", "-mu", "sh", "-c", BARE_HOST, "sh", QORMAILER] +
                                    words, input=b"hello\n", capture_output=True,
                                    env=environment, timeout=RUN_SECONDS)
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(message["from"].addresses[0].domain, "box.example.test")
            self.assertTrue(message["message-id"].endswith("@box.example.test>"),
                            message["message-id"])

class Message(unittest.TestCase):
    def test_headers_body_and_attachments(self):
        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            binary = bytes(range(256)) * 3
            with open(os.path.join(folder, "pixels.png"), "wb") as f:
                f.write(binary)
            with open(os.path.join(folder, "notes"), "wb") as f:
                f.write("naïve notes\n".encode("utf-8"))
            with open(os.path.join(folder, "table.csv"), "wb") as f:
                f.write(b"a,b\n1,2\n")
            long_line = "x" * 1200
            body = ("Hello Zoë\n\n.\nFrom the start\ntrailing blank \n" + long_line + "\r\n")
            result = run_mailer(
                [subject_word("Grüße – a long subject " + "word " * 20),
                 "('Ann Example <ann@example.com>' \"Smith, John <js@example.org>\" 'b@example.net')",
                 "Çelik Müller-Lüdenscheidt, Übersetzungen <cc@example.com>", "", "",
                 "'pixels.png' 'notes' NAME='readme' 'table.csv' EXT='' TY='text/csv'"],
                body.encode("utf-8"), env={"QORMAILER_OUTBOX": outbox}, cwd=folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b"message stored in " + outbox.encode(), result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            self.assertEqual(message["subject"], "Grüße – a long subject " + "word " * 19 + "word ")
            # A header line holding encoded words stays within 76 columns (RFC 2047).
            [stored] = os.listdir(os.path.join(outbox, "new"))
            with open(os.path.join(outbox, "new", stored), "rb") as f:
                head = f.read().split(b"\n\n", 1)[0].splitlines()
            self.assertEqual([l for l in head if b"=?" in l and len(l) > 76], [])
            self.assertEqual([a.addr_spec for a in message["to"].addresses],
                             ["ann@example.com", "js@example.org", "b@example.net"])
            self.assertEqual(message["to"].addresses[1].display_name, "Smith, John")
            self.assertEqual(message["cc"].addresses[0].display_name,
                             "Çelik Müller-Lüdenscheidt, Übersetzungen")
            # The default From and the Message-ID name the host by its fully qualified name.
            host = qualified_host_name()
            self.assertEqual(message["from"].addresses[0].domain, host)
            self.assertTrue(message["message-id"].endswith("@" + host + ">"), message["message-id"])
            self.assertTrue(message["message-id"].startswith("<"))
            self.assertIsNotNone(message["date"].datetime)
            self.assertEqual(message["mime-version"], "1.0")
            text = message.get_body(("plain",))
            self.assertEqual(text.get_content(), body.replace("\r\n", "\n"))
            self.assertEqual(attachments(message), [
                ("pixels.png", "image/png", binary),
                ("readme.txt", "text/plain", "naïve notes\n".encode("utf-8")),
                ("table", "text/csv", b"a,b\n1,2\n"),
            ])

    def test_doubled_quote_inside_an_item_is_one_quote(self):
        cases = [
            # TO word, addresses, display names
            ("('o''brien@b.example' 'x@b.example')", ["o'brien@b.example", "x@b.example"],
             ["", ""]),
            ("'O''Brien <o''b@b.example>' \"Say \"\"hi\"\" <s@b.example>\"",
             ["o'b@b.example", "s@b.example"], ["O'Brien", 'Say "hi"']),
            ("\"o'b@b.example\" 'c@b.example'", ["o'b@b.example", "c@b.example"], ["", ""]),
            ("o'brien@b.example", ["o'brien@b.example"], [""]),
        ]
        for to, addresses, names in cases:
            with self.subTest(to=to), TemporaryFolder() as outbox:
                result = run_mailer([subject_word("S"), to, "", "", "", ""], b"x\n",
                                    env={"QORMAILER_OUTBOX": outbox})
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = outbox_messages(outbox)
                self.assertEqual(defects(message), [])
                self.assertEqual([a.addr_spec for a in message["to"].addresses], addresses)
                self.assertEqual([a.display_name for a in message["to"].addresses], names)
        with TemporaryFolder() as outbox:
            result = run_mailer([subject_word("S"), "('a@b.example'')", "", "", "", ""], b"x\n",
                                env={"QORMAILER_OUTBOX": outbox})
            self.assertEqual(result.returncode, 65, result.stderr)
            self.assertIn(b"unclosed quote", result.stderr)

    def test_single_part_with_the_type_and_charset_given(self):
        cases = [
            # type word, charset word, body, expected type, expected charset
            ("", "", "plain ascii\n", "text/plain", "utf-8"),
            ("text/html", "", "<p>é</p>\n", "text/html", "utf-8"),
            ("'text/plain; format=flowed'", "", "x\n", "text/plain", "utf-8"),
            ("text/plain; charset=latin1", "", "café\n", "text/plain", "iso-8859-1"),
            ("text/plain", "ISO-2022-JP", "日本語のテキスト\n", "text/plain", "iso-2022-jp"),
            ("text/plain", "NO-SUCH-SET", "still sent\n", "text/plain", "utf-8"),
            ("application/x-qor-log", "", "log line\n", "application/x-qor-log", "utf-8"),
            ("application/json", "", '{"a": 1}\n', "application/json", None),
        ]
        for type_word, charset, body, content_type, expected_charset in cases:
            with self.subTest(type_word=type_word, charset=charset), TemporaryFolder() as outbox:
                if type_word.startswith("'"):
                    type_word = type_word[1:-1]
                result = run_mailer([subject_word("S"), "a@example.com", "", type_word, charset, ""],
                                    body.encode("utf-8"), env={"QORMAILER_OUTBOX": outbox})
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = outbox_messages(outbox)
                self.assertEqual(defects(message), [])
                self.assertEqual(message.get_content_type(), content_type)
                self.assertEqual(message.get_content_charset(), expected_charset)
                payload = message.get_payload(decode=True)
                if expected_charset:
                    payload = payload.decode(expected_charset)
                    self.assertEqual(payload, body)
                else:
                    self.assertEqual(payload, body.encode("utf-8"))
                if type_word == "'text/plain; format=flowed'"[1:-1]:
                    self.assertEqual(message.get_param("format"), "flowed")

    def test_text_files_with_a_byte_order_mark_name_their_charset(self):
        # A .txt in UTF-16 or UTF-32 goes as its bytes; the charset its mark shows is named, so
        # that a reader does not take it for US-ASCII. A mark of UTF-8 is UTF-8 text as before.
        text = "Hällo wörld\r\n日本\r\n"
        cases = [("le16.txt", text.encode("utf-16-le"), b"\xff\xfe", "utf-16"),
                 ("be16.txt", text.encode("utf-16-be"), b"\xfe\xff", "utf-16"),
                 ("le32.txt", text.encode("utf-32-le"), b"\xff\xfe\x00\x00", "utf-32"),
                 ("be32.txt", text.encode("utf-32-be"), b"\x00\x00\xfe\xff", "utf-32"),
                 ("mark8.txt", text.encode("utf-8"), b"\xef\xbb\xbf", "utf-8"),
                 ("nomark.txt", "Hällo\n".encode("utf-16-le"), b"", None)]
        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            for name, encoded, mark, _ in cases:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(mark + encoded)
            result = run_mailer([subject_word("S"), "a@example.com", "", "", "",
                                 " ".join("'%s'" % name for name, _, _, _ in cases)], b"x\n",
                                env={"QORMAILER_OUTBOX": outbox}, cwd=folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            parts = list(message.iter_attachments())
            self.assertEqual([p.get_filename() for p in parts], [c[0] for c in cases])
            for part, (name, encoded, mark, charset) in zip(parts, cases):
                with self.subTest(name):
                    self.assertEqual(part.get_content_type(), "text/plain")
                    self.assertEqual(part.get_content_charset(), charset)
                    self.assertEqual(part.get_payload(decode=True), mark + encoded)
                    if charset:
                        self.assertEqual(part.get_content().lstrip("\ufeff"), text)

    def test_double_byte_subject_word(self):
        with TemporaryFolder() as outbox:
            word = subject_word("会議の件 " * 12, prefix="=?ISO-2022-JP?B?")
            self.assertIn("\n", word)  # a long subject word has its line feeds inside
            result = run_mailer([word, "a@example.com", "", "", "ISO-2022-JP", ""], b"x\n",
                                env={"QORMAILER_OUTBOX": outbox})
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            self.assertEqual(message["subject"], "会議の件 " * 12)

    def test_attach_option_abbreviations(self):
        with TemporaryFolder() as folder:
            with open(os.path.join(folder, "f.dat"), "wb") as f:
                f.write("déjà\n".encode("latin-1"))
            accepted = {
                "N='n'": ("n.dat", "application/octet-stream"),
                "EX='txt'": ("f.txt", "text/plain"),
                "TY='text/x-a'": ("f.dat", "text/x-a"),
                "CO='text/x-b'": ("f.dat", "text/x-b"),
                "CT = \"text/x-c\"": ("f.dat", "text/x-c"),
                "O='utf-8' EN='latin1' TY='text/plain'": ("f.dat", "text/plain"),
            }
            for option, (name, content_type) in accepted.items():
                with self.subTest(option=option):
                    outbox = os.path.join(folder, "out-" + str(abs(hash(option))))
                    result = run_mailer(["\n", "a@x.org", "", "", "", "'f.dat' " + option], b"",
                                        env={"QORMAILER_OUTBOX": outbox}, cwd=folder)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    [message] = outbox_messages(outbox)
                    self.assertEqual(defects(message), [])
                    [(got_name, got_type, data)] = attachments(message)
                    self.assertEqual((got_name, got_type), (name, content_type))
                    if option.startswith("O="):
                        self.assertEqual(data, "déjà\n".encode("utf-8"))
            for option in ["E='x'", "T='x'", "SUBJECT='x'", "NAME=x", "NAME=", "NAME='x",
                           "junk", "NAME='a' ,"]:
                with self.subTest(option=option):
                    result = run_mailer(["\n", "a@x.org", "", "", "", "'f.dat' " + option], b"",
                                        env={"QORMAILER_OUTBOX": os.path.join(folder, "bad")},
                                        cwd=folder)
                    self.assertEqual(result.returncode, 65, result.stderr)
                    self.assertIn(b"ATTACH text", result.stderr)
            self.assertEqual(outbox_messages(os.path.join(folder, "bad")), [])


class WordsAreData(unittest.TestCase):
    def test_hostile_words_stay_data(self):
        with TemporaryFolder() as outbox:
            subject = "--help\nBcc: evil@example.com\n$(id) `id` ; | & * ?"
            result = run_mailer([subject_word(subject), "-oQ/tmp/x@example.com", "--@example.com",
                                 "", "", ""], b"-v\n--\n", env={"QORMAILER_OUTBOX": outbox})
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            self.assertIsNone(message["bcc"])
            self.assertEqual(message["subject"], subject)
            self.assertEqual(message["to"].addresses[0].addr_spec, "-oQ/tmp/x@example.com")
            self.assertEqual(message["cc"].addresses[0].addr_spec, "--@example.com")
            self.assertEqual(message.get_content(), "-v\n--\n")

    def test_words_that_would_break_the_header_are_refused(self):
        cases = [
            ("address with a line break", ["\n", "a@x\nBcc: e@x", "", "", "", ""]),
            ("type with a line break", ["\n", "a@x", "", "text/plain\nBcc: e@x", "", ""]),
            ("type that is not a type", ["\n", "a@x", "", "plain", "", ""]),
            ("composite type for a plain body", ["\n", "a@x", "", "multipart/mixed", "", ""]),
            ("two addresses written as one", ["\n", "a@x' 'b@y", "", "", "", ""]),
            ("unbalanced brackets", ["\n", "Ann <a@x", "", "", "", ""]),
            ("unclosed quote", ["\n", "('a@x' 'b@y)", "", "", "", ""]),
            ("subject that is not Base64", ["***", "a@x", "", "", "", ""]),
        ]
        for what, words in cases:
            with self.subTest(what), TemporaryFolder() as outbox:
                result = run_mailer(words, b"x\n", env={"QORMAILER_OUTBOX": outbox})
                self.assertEqual(result.returncode, 65, result.stderr)
                self.assertTrue(result.stderr.startswith(b"qormailer: "), result.stderr)
                self.assertEqual(outbox_messages(outbox), [])


class Failures(unittest.TestCase):
    def test_each_failure_has_its_status_and_delivers_nothing(self):
        with TemporaryFolder() as folder:
            blocker = os.path.join(folder, "file")
            open(blocker, "w").close()
            good = os.path.join(folder, "out")
            cases = [
                ("no recipient", ["\n", "", "  ", "", "", ""], {}, 65, b"no recipient"),
                ("missing attachment", ["\n", "a@x", "", "", "", "'nope.pdf'"], {}, 66,
                 b"nope.pdf"),
                ("outbox not writable", ["\n", "a@x", "", "", "", ""],
                 {"QORMAILER_OUTBOX": os.path.join(blocker, "outbox")}, 73, b"outbox"),
                ("five words", ["\n", "a@x", "", "", ""], {}, 64, b"six words"),
                ("seven words", ["\n", "a@x", "", "", "", "", "x"], {}, 64, b"six words"),
            ]
            for what, words, env, status, text in cases:
                with self.subTest(what):
                    environment = {"QORMAILER_OUTBOX": good}
                    environment.update(env)
                    result = run_mailer(words, b"body\n", env=environment, cwd=folder)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(text, result.stderr)
            self.assertEqual(outbox_messages(good), [])

    def test_default_outbox_under_the_root(self):
        with TemporaryFolder() as root:
            result = run_mailer(["\n", "a@x", "", "", "", ""], b"x\n",
                                env={"QORROOT": root, "QORMAILER_OUTBOX": ""})
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(outbox_messages(os.path.join(root, "outbox"))), 1)
            mode = stat.S_IMODE(os.stat(os.path.join(root, "outbox", "new")).st_mode)
            self.assertEqual(mode, 0o700)


class Sendmail(unittest.TestCase):
    def test_hand_off_with_an_argument_array(self):
        with TemporaryFolder() as folder:
            program = os.path.join(folder, "fake sendmail")
            with open(program, "w") as f:
                f.write(FAKE_SENDMAIL)
            os.chmod(program, 0o755)
            record = os.path.join(folder, "record")
            env = {"QORMAILER_SENDMAIL": program, "FAKE_RECORD": record,
                   "QORMAILER_OUTBOX": os.path.join(folder, "out")}
            result = run_mailer([subject_word("Hand-off"), "('-f@x' 'Ann <ann@example.com>')",
                                 "`id`$HOME@example.com", "", "", ""], b"body\n.\n", env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(record + ".args") as f:
                self.assertEqual(f.read().splitlines(),
                                 ["-i", "--", "-f@x", "ann@example.com", "`id`$HOME@example.com"])
            import email
            import email.policy
            with open(record + ".in", "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            self.assertEqual(defects(message), [])
            self.assertEqual(message["subject"], "Hand-off")
            self.assertEqual(message.get_content(), "body\n.\n")
            self.assertEqual(outbox_messages(os.path.join(folder, "out")), [])

            # QORMAILER_FROM's address is the envelope sender, in a word of its own.
            result = run_mailer(["\n", "a@x", "", "", "", ""], b"x\n",
                                env=dict(env, QORMAILER_FROM='"Robot, The" <-oi@example.com>'))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(record + ".args") as f:
                self.assertEqual(f.read().splitlines(), ["-i", "-f", "-oi@example.com", "--", "a@x"])

            for exit_status, expected in [("1", 69), ("75", 75)]:
                with self.subTest(exit_status=exit_status):
                    env["FAKE_EXIT"] = exit_status
                    result = run_mailer(["\n", "a@x", "", "", "", ""], b"x\n", env=env)
                    self.assertEqual(result.returncode, expected, result.stderr)
                    self.assertIn(b"fake sendmail", result.stderr)
            env["QORMAILER_SENDMAIL"] = os.path.join(folder, "missing")
            result = run_mailer(["\n", "a@x", "", "", "", ""], b"x\n", env=env)
            self.assertEqual(result.returncode, 69, result.stderr)
            self.assertIn(b"cannot start", result.stderr)


def body_lines(count):
    """A body of `count` lines: plain, blank, long and non-ASCII ones, and a CR LF now and then."""
    kinds = [b"line %d of the body", b"", b"x" * 1500, "grüße %d".encode("utf-8"), b"crlf %d\r"]
    return b"".join((kinds[i % 5] % i if b"%" in kinds[i % 5] else kinds[i % 5]) + b"\n"
                    for i in range(count))


def feed(path, data):
    """Writes `data` into the FIFO at `path` from a thread of its own, as one writer."""
    def write():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # the reader refused the rest
            pass
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


class AttachmentKinds(unittest.TestCase):
    def test_pipes_are_read_once_and_whole(self):
        data = os.urandom(3 * 1024 * 1024)  # more than a pipe holds
        with TemporaryFolder() as folder:
            fifo = os.path.join(folder, "named.fifo")
            os.mkfifo(fifo)
            for what in ("a FIFO with one writer", "a pipe by its /dev/fd name"):
                with self.subTest(what):
                    outbox = os.path.join(folder, what.replace(" ", "-").replace("/", "-"))
                    env = dict(os.environ, QORMAILER_OUTBOX=outbox)
                    if what.startswith("a FIFO"):
                        writer, path, kept = feed(fifo, data), fifo, ()
                    else:
                        read_end, write_end = os.pipe()
                        writer = threading.Thread(
                            target=lambda: (os.write(write_end, data), os.close(write_end)),
                            daemon=True)
                        writer.start()
                        path, kept = "/dev/fd/%d" % read_end, (read_end,)
                    try:
                        result = subprocess.run(
                            [QORMAILER, "\n", "a@x", "", "", "", "'%s' NAME='data' EXT='bin'" % path],
                            input=b"body\n", capture_output=True, env=env, pass_fds=kept,
                            timeout=RUN_SECONDS)
                    finally:
                        for fd in kept:
                            os.close(fd)
                    writer.join(RUN_SECONDS)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    [message] = outbox_messages(outbox)
                    self.assertEqual(attachments(message),
                                     [("data.bin", "application/octet-stream", data)])

    def test_what_cannot_be_attached_is_refused_before_anything_is_delivered(self):
        with TemporaryFolder() as folder:
            listening = socket.socket(socket.AF_UNIX)
            listening.bind(os.path.join(folder, "a.socket"))
            fifo = os.path.join(folder, "silent.fifo")
            os.mkfifo(fifo)
            loud = os.path.join(folder, "loud.fifo")
            os.mkfifo(loud)
            stalled = os.path.join(folder, "stalled.fifo")
            os.mkfifo(stalled)
            released = threading.Event()

            def write_then_stall():
                with open(stalled, "wb") as f:
                    f.write(b"a first piece\n")
                    f.flush()
                    released.wait(RUN_SECONDS)
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("a file that can be attached, named first\n")
            cases = [
                ("/dev/zero", b"character device"),
                ("/dev/urandom", b"character device"),
                (os.path.join(folder, "a.socket"), b"socket"),
                (folder, b"folder"),
                ("/dev/stdin", b"own standard input"),
                (fifo, b"no program wrote to the pipe within 0.3 seconds"),
                (loud, b"more than 100000 bytes"),
                (stalled, b"stopped for 0.3 seconds without closing it"),
            ]
            outbox = os.path.join(folder, "out")
            env = dict(os.environ, QORMAILER_OUTBOX=outbox, QORMAILER_PIPE_TIMEOUT="0.3",
                       QORMAILER_PIPE_LIMIT="100000")
            try:
                for path, words in cases:
                    with self.subTest(path):
                        writer = feed(loud, b"y" * 300000) if path == loud else None
                        if path == stalled:
                            released.clear()
                            writer = threading.Thread(target=write_then_stall, daemon=True)
                            writer.start()
                        result = subprocess.run(
                            [QORMAILER, "\n", "a@x", "", "", "", "('notes.txt' '%s')" % path],
                            input=b"body\n", capture_output=True, env=env, cwd=folder,
                            timeout=RUN_SECONDS)
                        released.set()
                        self.assertEqual(result.returncode, 66, result.stderr)
                        self.assertIn(b"cannot attach " + path.encode(), result.stderr)
                        self.assertIn(words, result.stderr)
                        if writer:
                            writer.join(RUN_SECONDS)
            finally:
                listening.close()
            self.assertEqual(outbox_messages(outbox), [])

    def test_a_file_that_grows_sends_what_it_held_when_opened(self):
        with TemporaryFolder() as folder:
            log = os.path.join(folder, "busy.log")
            with open(log, "wb") as f:
                f.write(b"an old line of the log\n" * 50000)
            growing = threading.Event()

            def grow():
                with open(log, "ab") as f:
                    while not growing.is_set():
                        f.write(b"--=_qormail_forged\nContent-Type: text/html\n\n<p>forged</p>\n")
                        f.flush()
            writer = threading.Thread(target=grow, daemon=True)
            writer.start()
            try:
                outbox = os.path.join(folder, "out")
                result = run_mailer(["\n", "a@x", "", "", "", log], b"body\n",
                                    env={"QORMAILER_OUTBOX": outbox})
            finally:
                growing.set()
                writer.join(RUN_SECONDS)
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            [(name, content_type, data)] = attachments(message)
            self.assertEqual([p.get_content_type() for p in message.walk()],
                             ["multipart/mixed", "text/plain", "text/plain"])
            with open(log, "rb") as f:
                self.assertEqual(data, f.read(len(data)))
            self.assertGreaterEqual(len(data), 50000 * 23)


class LargeMessage(unittest.TestCase):
    def test_a_large_body_and_attachment_arrive_byte_for_byte(self):
        body = body_lines(40000)  # about 12 MB, in quoted-printable for its long and 8-bit lines
        picture = os.urandom(8 * 1024 * 1024 + 7)
        with TemporaryFolder() as folder:
            with open(os.path.join(folder, "big.png"), "wb") as f:
                f.write(picture)
            program = os.path.join(folder, "sendmail")
            with open(program, "w") as f:
                f.write(FAKE_SENDMAIL)
            os.chmod(program, 0o755)
            record = os.path.join(folder, "record")
            roads = [("outbox", {"QORMAILER_OUTBOX": os.path.join(folder, "out")}),
                     ("sendmail", {"QORMAILER_SENDMAIL": program, "FAKE_RECORD": record,
                                   "TMPDIR": folder})]
            for road, env in roads:
                with self.subTest(road):
                    result = run_mailer(["\n", "a@x", "", "", "", "big.png"], body, env=env,
                                        cwd=folder)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if road == "outbox":
                        [message] = outbox_messages(env["QORMAILER_OUTBOX"])
                    else:
                        import email
                        import email.policy
                        with open(record + ".in", "rb") as f:
                            message = email.message_from_binary_file(f, policy=email.policy.default)
                    self.assertEqual(defects(message), [])
                    text = message.get_body(("plain",))
                    self.assertEqual(text.get_payload(decode=True),
                                     body.replace(b"\r\n", b"\n"))
                    self.assertEqual(attachments(message), [("big.png", "image/png", picture)])
            # Spools leave nothing behind, in the outbox's tmp/ (checked above) or in TMPDIR.
            self.assertEqual(sorted(os.listdir(folder)),
                             ["big.png", "out", "record.args", "record.in", "sendmail"])

    def test_what_straddles_a_mebibyte_is_encoded_as_one(self):
        # qormailer reads its spools a mebibyte at a time: a blank that ends a line there must
        # still be encoded, and a character cut there converted whole.
        mib = 1024 * 1024
        body = b"y" * (mib - 1) + b" \n" + b"z" * (mib - 2) + "é".encode("utf-8") + b"\nend \n"
        self.assertEqual(body[2 * mib - 1:2 * mib + 1], "é".encode("utf-8"))
        for charset in ("", "latin1"):
            with self.subTest(charset=charset), TemporaryFolder() as outbox:
                result = run_mailer(["\n", "a@x", "", "", charset, ""], body,
                                    env={"QORMAILER_OUTBOX": outbox})
                self.assertEqual(result.returncode, 0, result.stderr)
                [message] = outbox_messages(outbox)
                self.assertEqual(defects(message), [])
                self.assertEqual(message.get_content_charset(), charset and "iso-8859-1" or "utf-8")
                self.assertEqual(message.get_content(), body.decode("utf-8"))


class CompletionMark(unittest.TestCase):
    def test_nothing_is_delivered_without_the_promised_mark(self):
        cases = [
            # what the sender writes on the mark descriptor (None: the variable names a closed
            # descriptor), the exit status, the words on standard error
            (b"complete\n", 0, b"message stored"),
            (b"", 74, b"cut short"),
            (b"compl", 74, b"cut short"),
            (b"complete\ncomplete\n", 74, b"cut short"),
            (None, 64, b"does not name an open descriptor"),
        ]
        for mark, status, words in cases:
            with self.subTest(mark=mark), TemporaryFolder() as outbox:
                read_end, write_end = os.pipe()
                if mark is not None:
                    os.write(write_end, mark)
                os.close(write_end)
                env = dict(os.environ, QORMAILER_OUTBOX=outbox,
                           QORMAIL_COMPLETION_FD=str(read_end if mark is not None else 99))
                try:
                    result = subprocess.run([QORMAILER, "\n", "a@x", "", "", "", ""],
                                            input=b"body\n", capture_output=True, env=env,
                                            pass_fds=(read_end,), timeout=RUN_SECONDS)
                finally:
                    os.close(read_end)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertEqual(len(outbox_messages(outbox)), 1 if status == 0 else 0)


if __name__ == "__main__":
    unittest.main()
