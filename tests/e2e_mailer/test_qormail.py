"""qormail on the mailer road: with no EMAILSYS anywhere the module runs our qormailer through
the host's PIPE device, and what lands in the outbox is checked with Python's email package:
recipients, subject, body lines (directives applied, not sent as text) and attachment bytes.
Also: several messages from !EM_SEND! and !EM_NEWMSG!, none from !EM_ABORT!, a failing mailer
(RC_MAILER, a non-zero exit, the message tried again at close, nothing left behind), the
sendmail hand-off, the password kept off the mailer's command line, the command's usage, and on
the SMTP road the traced dialogue (password masked) and the exit status of a refusal."""
import email
import email.policy
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mailer_support import (QORMAIL, RUN_SECONDS, TemporaryFolder, attachments, defects,
                            outbox_messages)

RECORDING_MAILER = """#!/bin/sh
# A mailer that records each start (its words, one per line) and its input, then fails.
n=$(ls "$RECORD_DIR" | grep -c '[.]in$' || true)
for a in "$@"; do printf '%s\\n' "$a"; done > "$RECORD_DIR/call$n.args"
cat > "$RECORD_DIR/call$n.in"
echo "mailer refuses the message" >&2
exit "${MAILER_EXIT:-3}"
"""


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QOR_") and k not in ("QORROOT", "QORMAILER_SENDMAIL")}
    env.update(extra)
    return env


def run_qormail(args, records, env):
    data = "".join(line + "\n" for line in records).encode("utf-8")
    return subprocess.run([QORMAIL] + list(args), input=data, capture_output=True, env=env,
                          timeout=RUN_SECONDS)


class DefaultRoad(unittest.TestCase):
    def test_message_with_lists_directives_and_attachments(self):
        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            picture = bytes(range(256)) * 4 + b"\x00\r\n."
            with open(os.path.join(folder, "picture.png"), "wb") as f:
                f.write(picture)
            with open(os.path.join(folder, "notes.txt"), "wb") as f:
                f.write("first note\nsecond – note\n".encode("utf-8"))
            attach = "('{0}/picture.png' '{0}/notes.txt' NAME='read me')".format(folder)
            result = run_qormail(
                ["last-resort@example.com", "to=('Ann Example <ann@example.com>' 'bob@example.org')",
                 "subject=Größe: weekly figures", "attach=" + attach],
                ["Hello Ann,", "", "!EM_CC!carol@example.net", "the figures are attached.",
                 ".", "Regards"],
                clean_environment(QORMAILER_OUTBOX=outbox))
            self.assertEqual(result.returncode, 0, result.stderr)
            stderr = result.stderr.decode("utf-8", "replace")
            self.assertIn("message stored in " + outbox, stderr)
            self.assertIn("E-mail message sent.", stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            self.assertEqual([a.addr_spec for a in message["to"].addresses],
                             ["ann@example.com", "bob@example.org"])
            self.assertEqual(message["to"].addresses[0].display_name, "Ann Example")
            self.assertEqual([a.addr_spec for a in message["cc"].addresses], ["carol@example.net"])
            self.assertEqual(message["subject"], "Größe: weekly figures")
            self.assertEqual(message.get_body(("plain",)).get_content(),
                             "Hello Ann,\n\nthe figures are attached.\n.\nRegards\n")
            self.assertEqual(attachments(message), [
                ("picture.png", "image/png", picture),
                ("read me.txt", "text/plain", "first note\nsecond – note\n".encode("utf-8")),
            ])

    def test_send_newmsg_and_abort(self):
        cases = [
            ("send, new message, send at close",
             ["one", "!EM_SEND!", "!EM_NEWMSG!", "!EM_TO!second@example.com", "two"],
             [(["first@example.com"], "one\n"), (["second@example.com"], "two\n")]),
            ("send without a new message sends the lines again at close",
             ["one", "!EM_SEND!", "two"],
             [(["first@example.com"], "one\n"), (["first@example.com"], "one\ntwo\n")]),
            ("abort drops the message", ["one", "!EM_ABORT!"], []),
            ("abort after a send keeps the sent one", ["one", "!EM_SEND!", "two", "!EM_ABORT!"],
             [(["first@example.com"], "one\n")]),
        ]
        for what, records, expected in cases:
            with self.subTest(what), TemporaryFolder() as outbox:
                result = run_qormail(["first@example.com", "subject=Several"], records,
                                     clean_environment(QORMAILER_OUTBOX=outbox))
                self.assertEqual(result.returncode, 0, result.stderr)
                messages = outbox_messages(outbox)
                self.assertEqual(
                    [([a.addr_spec for a in m["to"].addresses], m.get_content()) for m in messages],
                    expected)
                for m in messages:
                    self.assertEqual(defects(m), [])
                    self.assertEqual(m["subject"], "Several")

    def test_values_with_quotes_and_shell_characters_arrive_unchanged(self):
        subject = "O'Brien's \"report\"; $HOME `id` | & * -- (draft)"
        with TemporaryFolder() as outbox:
            result = run_qormail(["Pat O'Brien <pob@example.com>", "subject=" + subject],
                                 ["-n", "$(id)"], clean_environment(QORMAILER_OUTBOX=outbox))
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(defects(message), [])
            self.assertEqual(message["subject"], subject)
            self.assertEqual(message["to"].addresses[0].display_name, "Pat O'Brien")
            self.assertEqual(message["to"].addresses[0].addr_spec, "pob@example.com")
            self.assertEqual(message.get_content(), "-n\n$(id)\n")

    def test_sendmail_hand_off_through_the_pipe(self):
        with TemporaryFolder() as folder:
            program = os.path.join(folder, "sendmail")
            with open(program, "w") as f:
                f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.args"\ncat > "$0.in"\n')
            os.chmod(program, 0o755)
            result = run_qormail(["--", "-r@example.com", "cc=c@example.com"], ["body"],
                                 clean_environment(QORMAILER_SENDMAIL=program))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(program + ".args") as f:
                self.assertEqual(f.read().splitlines(),
                                 ["-i", "--", "-r@example.com", "c@example.com"])


class FailingMailer(unittest.TestCase):
    def setUp(self):
        self.folder_holder = TemporaryFolder()
        self.folder = self.folder_holder.__enter__()
        self.mailer = os.path.join(self.folder, "mailer")
        with open(self.mailer, "w") as f:
            f.write(RECORDING_MAILER)
        os.chmod(self.mailer, 0o755)
        self.records = os.path.join(self.folder, "records")
        os.mkdir(self.records)
        self.env = clean_environment(RECORD_DIR=self.records, QOR_EMAILSYS=self.mailer)

    def tearDown(self):
        self.folder_holder.__exit__(None, None, None)

    def calls(self):
        return sorted(n for n in os.listdir(self.records) if n.endswith(".in"))

    def test_failure_is_rc_mailer_and_the_message_is_tried_again_at_close(self):
        result = run_qormail(["a@example.com", "emailpw=hunter2"], ["line", "!EM_SEND!", "more"],
                             self.env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"RC_MAILER", result.stderr)
        self.assertIn(b"0x80001038", result.stderr)
        self.assertIn(b"mailer refuses the message", result.stderr)
        self.assertNotIn(b"hunter2", result.stderr)
        self.assertNotIn(b"E-mail message sent.", result.stderr)
        self.assertEqual(self.calls(), ["call0.in", "call1.in"])  # at !EM_SEND! and at close
        with open(os.path.join(self.records, "call1.in")) as f:
            self.assertEqual(f.read(), "line\nmore\n")
        for name in os.listdir(self.records):
            with open(os.path.join(self.records, name), "rb") as f:
                self.assertNotIn(b"hunter2", f.read())
        with open(os.path.join(self.records, "call0.args")) as f:
            self.assertEqual(len(f.read().splitlines()), 6 + 1)  # the subject word ends in a line feed

    def test_nothing_is_left_behind_after_a_failed_delivery(self):
        process = subprocess.Popen([QORMAIL, "a@example.com"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        try:
            process.stdin.write(b"first line\n!EM_SEND!\n")
            process.stdin.flush()
            deadline = time.monotonic() + 10
            children = "/proc/%d/task/%d/children" % (process.pid, process.pid)
            while time.monotonic() < deadline:
                with open(children) as f:
                    settled = not f.read().strip() and len(self.calls()) == 1
                if settled:
                    break
                time.sleep(0.05)
            time.sleep(0.2)
            with open(children) as f:
                self.assertEqual(f.read().strip(), "", "a mailer process was left behind")
            self.assertEqual(len(self.calls()), 1)
            # qormail still runs (its input is open); the pipe to the mailer must be gone.
            fd_folder = "/proc/%d/fd" % process.pid
            kept = [os.readlink(os.path.join(fd_folder, fd)) for fd in os.listdir(fd_folder)
                    if int(fd) > 2]
            self.assertEqual([link for link in kept if link.startswith(("pipe:", "socket:"))], [])
        finally:
            process.stdin.close()
            process.wait(timeout=RUN_SECONDS)
            process.stderr.close()
        self.assertEqual(process.returncode, 1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ScriptedServer:
    """A loopback SMTP peer that sends a greeting, then one reply per line it receives."""

    def __init__(self, replies):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(RUN_SECONDS)
        self.port = self.listener.getsockname()[1]
        self.replies = replies
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection, connection.makefile("rwb") as peer:
            connection.settimeout(RUN_SECONDS)
            peer.write(self.replies[0].encode() + b"\r\n")
            peer.flush()
            for reply in self.replies[1:]:
                if not peer.readline():
                    break
                peer.write(reply.encode() + b"\r\n")
                peer.flush()

    def close(self):
        self.thread.join(RUN_SECONDS)
        self.listener.close()


class SmtpRoad(unittest.TestCase):
    def smtp_options(self, port):
        return ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1", "-o", "EMAILPORT=%d" % port]

    def test_real_server_with_the_dialogue_traced_and_the_password_masked(self):
        from aiosmtpd.controller import Controller

        received = []

        class Capture:
            async def handle_DATA(self, server, session, envelope):
                received.append((envelope.rcpt_tos, envelope.content))
                return "250 OK"

        port = free_port()
        controller = Controller(Capture(), hostname="127.0.0.1", port=port)
        controller.start()
        try:
            result = run_qormail(["--trace"] + self.smtp_options(port) +
                                 ["a@example.com", "cc=b@example.com", "subject=Over SMTP",
                                  "emailpw=hunter2"],
                                 ["Hello over SMTP."], clean_environment())
        finally:
            controller.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"C: MAIL FROM:", result.stderr)
        self.assertIn(b"S: 250", result.stderr)
        self.assertNotIn(b"hunter2", result.stderr)
        [(recipients, content)] = received
        self.assertEqual(sorted(recipients), ["a@example.com", "b@example.com"])
        message = email.message_from_bytes(content, policy=email.policy.default)
        self.assertEqual(message["subject"], "Over SMTP")
        self.assertIn("Hello over SMTP.", message.get_body(("plain",)).get_content())

    def test_the_trace_masks_a_secret_the_server_repeats(self):
        # The password comes from a command, so the trace learns it only from what the login
        # sends; the server repeats it, plain and in base64, in its challenges and its refusal
        # after it came. A password of asterisks (a piece of the mask itself) is masked too.
        import base64

        def b64(text):
            return base64.b64encode(text.encode()).decode()

        secret = "s3cret-Pa55"
        plain = b64("\0user\0" + secret)
        token = b64("user=user\1auth=Bearer " + secret + "\1\1")
        echo = "535 5.7.8 you sent %s, that is %s" % (b64(secret), secret)
        cases = [
            ("LOGIN", secret,
             ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "334 " + b64(secret), echo]),
            ("PLAIN", secret, ["334 " + b64('{"got":"%s"}' % secret), echo + " " + plain]),
            ("XOAUTH2", secret, ["334 " + b64('{"token":"%s"}' % secret), echo + " " + token]),
            ("PLAIN", "*", ["535 5.7.8 no"]),
        ]
        for mechanism, password, exchange in cases:
            with self.subTest(mechanism=mechanism, password=password):
                server = ScriptedServer(["220 hi", "250-x\r\n250 AUTH PLAIN LOGIN XOAUTH2"] +
                                        exchange + ["221 bye"])
                try:
                    result = run_qormail(
                        ["--trace"] + self.smtp_options(server.port) +
                        ["-o", "EMAILAUTH=" + mechanism, "-o", "EMAILAUTHCLEAR=YES",
                         "a@example.com", "emailid=user"], ["x"],
                        clean_environment(QOR_EMAILPWCOMMAND="printf '%s\\n' '" + password + "'"))
                finally:
                    server.close()
                stderr = result.stderr.decode("utf-8", "replace")
                self.assertEqual(result.returncode, 1, stderr)
                self.assertIn("RC_AUTHFAIL", stderr)
                if password == secret:
                    self.assertIn("S: 535 5.7.8 you sent ********, that is ********", stderr)
                    for form in (secret, b64(secret), plain, token):
                        self.assertNotIn(form, stderr)

    def test_refusals_give_their_exit_status(self):
        cases = [
            ("421 greeting", ["421 busy, try later"], 75, b"RC_SMTP421"),
            ("450 recipient", ["220 hi", "250 ok", "250 ok", "450 mailbox busy", "221 bye"], 75,
             b"RC_SMTPBUSY"),
            ("550 recipient", ["220 hi", "250 ok", "250 ok", "550 no such user", "221 bye"], 1,
             b"RC_SMTPFAIL"),
            # a warning-class status that is no refusal: nothing went, so no second try
            ("no recipient", ["220 hi", "250 ok", "250 ok", "221 bye"], 1, b"RC_NORCPT"),
        ]
        for what, replies, status, name in cases:
            recipient = "" if what == "no recipient" else "a@example.com"
            with self.subTest(what):
                server = ScriptedServer(replies)
                try:
                    result = run_qormail(self.smtp_options(server.port) + [recipient], ["x"],
                                         clean_environment())
                finally:
                    server.close()
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(name, result.stderr)


    def test_the_server_defaults_to_this_machine_and_a_failed_connect_says_why(self):
        # EMAILHOST unset: localhost. (EMAILPORT unset would be port 25 of this machine, where a
        # real mail server may listen, so it is not tried here.)
        from aiosmtpd.controller import Controller

        received = []

        class Capture:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.rcpt_tos)
                return "250 OK"

        port = free_port()
        controller = Controller(Capture(), hostname="127.0.0.1", port=port)
        controller.start()
        try:
            result = run_qormail(["-o", "EMAILSYS=SMTP", "-o", "EMAILPORT=%d" % port,
                                  "a@example.com"], ["x"], clean_environment())
        finally:
            controller.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [["a@example.com"]])
        closed = free_port()
        result = run_qormail(["-o", "EMAILSYS=SMTP", "-o", "EMAILPORT=%d" % closed,
                              "a@example.com"], ["x"], clean_environment())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"localhost port %d: Connection refused" % closed, result.stderr)


class Usage(unittest.TestCase):
    def test_usage_help_version_and_statuses(self):
        env = clean_environment(QORMAILER_OUTBOX="/nonexistent/never-used")
        for args, status, text in [
            ([], 64, b"PHYSICAL-NAME"),
            (["--bogus", "a@x"], 64, b"unknown option --bogus"),
            (["-o", "NOEQUALS", "a@x"], 64, b"NAME=VALUE"),
            (["a@x", "subject"], 64, b"KEY=VALUE"),
            (["a@x", "nosuchoption=1"], 1, b"RC_"),
        ]:
            with self.subTest(args=args):
                result = run_qormail(args, [], env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)
        result = run_qormail(["--help"], [], env)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"qormail you@example.com subject=\"Hello\" < examples/hello.txt",
                      result.stdout)
        self.assertIn(b"-o EMAILSYS=SMTP", result.stdout)
        result = run_qormail(["--version"], [], env)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"qormail "))

    def test_input_file_open_options_and_an_unwritable_outbox(self):
        with TemporaryFolder() as folder:
            records = os.path.join(folder, "records.txt")
            with open(records, "w") as f:
                f.write("from a file\r\nsecond\n")
            outbox = os.path.join(folder, "outbox")
            result = run_qormail(["-i", records, "--open", "CC='c@example.com' SUBJECT='Opened'",
                                  "a@example.com"], [], clean_environment(QORMAILER_OUTBOX=outbox))
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            self.assertEqual(message.get_content(), "from a file\nsecond\n")
            self.assertEqual(message["cc"].addresses[0].addr_spec, "c@example.com")
            self.assertEqual(message["subject"], "Opened")
            blocker = os.path.join(folder, "file")
            open(blocker, "w").close()
            result = run_qormail(["a@example.com"], ["x"],
                                 clean_environment(QORMAILER_OUTBOX=os.path.join(blocker, "o")))
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(b"RC_MAILER", result.stderr)
            self.assertIn(b"cannot create the outbox", result.stderr)


if __name__ == "__main__":
    unittest.main()
