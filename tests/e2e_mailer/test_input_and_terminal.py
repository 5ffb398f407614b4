"""qormail's reading of its input and what it shows, through the real /bin/sh, qormailer and a
loopback SMTP server: the send directive in any letter case, directives turned off
(--no-directives, EMAILNODIRECTIVES), the words of an EMAILSYS with arguments, a mailer's exit
status 75, refusals that name the option, control characters shown escaped (a hostile server's
reply, a subject in the summary), and qormailer's display names, From address and messages."""
import email
import email.policy
import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mailer_support import (QORMAIL, RUN_SECONDS, TemporaryFolder, attachments, outbox_messages,
                            run_mailer, subject_word)
from test_qormail import ScriptedServer, clean_environment, free_port, run_qormail

RECORDING_MAILER = """#!/bin/sh
# Records each start (its words, one per line, in callN.args; its input in callN.in), then
# exits with $MAILER_EXIT.
n=$(ls "$RECORD_DIR" | grep -c '[.]in$' || true)
for a in "$@"; do printf '%s\\n' "$a"; done > "$RECORD_DIR/call$n.args"
cat > "$RECORD_DIR/call$n.in"
exit "${MAILER_EXIT:-0}"
"""


class RecordingMailer:
    def __enter__(self):
        self.holder = TemporaryFolder()
        self.folder = self.holder.__enter__()
        self.path = os.path.join(self.folder, "mailer")
        with open(self.path, "w") as f:
            f.write(RECORDING_MAILER)
        os.chmod(self.path, 0o755)
        self.records = os.path.join(self.folder, "records")
        os.mkdir(self.records)
        return self

    def __exit__(self, *exc):
        self.holder.__exit__(*exc)

    def env(self, emailsys=None, **extra):
        return clean_environment(RECORD_DIR=self.records,
                                 QOR_EMAILSYS=emailsys if emailsys is not None else self.path,
                                 **extra)

    def calls(self):
        names = sorted(n for n in os.listdir(self.records) if n.endswith(".args"))
        found = []
        for name in names:
            with open(os.path.join(self.records, name)) as f:
                words = f.read().split("\n")[:-1]
            with open(os.path.join(self.records, name[:-5] + ".in")) as f:
                found.append((words, f.read()))
        for name in os.listdir(self.records):
            os.unlink(os.path.join(self.records, name))
        return found


class SendDirective(unittest.TestCase):
    def test_any_letter_case_sends_as_the_module_reads_it(self):
        cases = [("!EM_SEND!", True), ("!em_send!", True), ("!Em_S!", True), ("  !eM_sE!", True),
                 ("!EM_SENDER!s@x.example", False), ("!EM_ SEND!", False), ("\t!EM_SEND!", False)]
        with RecordingMailer() as mailer:
            for record, sends in cases:
                with self.subTest(record):
                    # The mailer fails: every send is a failure that qormail must count.
                    result = run_qormail(["a@example.com"], ["line", record, "after"],
                                         mailer.env(MAILER_EXIT="3"))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    calls = mailer.calls()
                    self.assertEqual(len(calls), 2 if sends else 1)
                    self.assertEqual(result.stderr.count(b"qormail: send: RC_MAILER"),
                                     1 if sends else 0)


class DirectivesTurnedOff(unittest.TestCase):
    HOSTILE = ["  !em_attach!/etc/passwd", "!EM_TO!evil@x.example", "!EM_SUBJECT!forged",
               "!EM_SEND!", "!EM_ABORT!"]

    def test_every_line_is_body_text_on_both_roads(self):
        from aiosmtpd.controller import Controller

        received = []

        class Capture:
            async def handle_DATA(self, server, session, envelope):
                received.append((envelope.rcpt_tos, envelope.content))
                return "250 OK"

        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            port = free_port()
            controller = Controller(Capture(), hostname="127.0.0.1", port=port)
            controller.start()
            try:
                smtp = ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1", "-o",
                        "EMAILPORT=%d" % port]
                for how, args, extra in [("--no-directives", ["--no-directives"], {}),
                                         ("host option", [], {"QOR_EMAILNODIRECTIVES": "YES"})]:
                    for road, system in [("mailer", []), ("smtp", smtp)]:
                        with self.subTest(how=how, road=road):
                            env = clean_environment(QORMAILER_OUTBOX=outbox, **extra)
                            result = run_qormail(args + system + ["a@example.com", "subject=Kept"],
                                                 ["first"] + self.HOSTILE, env)
                            self.assertEqual(result.returncode, 0, result.stderr)
                            if road == "mailer":
                                [message] = outbox_messages(outbox)
                                for name in os.listdir(os.path.join(outbox, "new")):
                                    os.unlink(os.path.join(outbox, "new", name))
                            else:
                                [(recipients, content)] = received
                                received.clear()
                                self.assertEqual(recipients, ["a@example.com"])
                                message = email.message_from_bytes(content,
                                                                   policy=email.policy.default)
                            self.assertEqual(message["subject"], "Kept")
                            self.assertEqual([a.addr_spec for a in message["to"].addresses],
                                             ["a@example.com"])
                            self.assertEqual(attachments(message), [])
                            self.assertEqual(message.get_content().replace("\r\n", "\n"),
                                             "\n".join(["first"] + self.HOSTILE) + "\n")
            finally:
                controller.stop()


class MailerCommand(unittest.TestCase):
    def test_emailsys_words_reach_the_mailer_and_nothing_runs(self):
        with RecordingMailer() as mailer:
            trap = os.path.join(mailer.folder, "trap")
            cases = [
                ("%s -v" % mailer.path, {}, ["-v"]),
                ("'%s -v -x'" % mailer.path, {}, ["-v", "-x"]),
                ("%s 'two words' a\\ b \"q\\\"x\"" % mailer.path, {}, ["two words", "a b", 'q"x']),
                # variables are expanded inside their word; the value stays one word, unrun
                ("%s --from=$SENDER_ARG" % mailer.path,
                 {"SENDER_ARG": "x; touch %s $(touch %s)" % (trap, trap)},
                 ["--from=x; touch %s $(touch %s)" % (trap, trap)]),
                ("$MAILER_DIR/mailer ;touch %s |touch %s" % (trap, trap),
                 {"MAILER_DIR": mailer.folder}, [";touch", trap, "|touch", trap]),
            ]
            for emailsys, extra, arguments in cases:
                with self.subTest(emailsys):
                    result = run_qormail(["a@example.com", "subject=S"], ["body"],
                                         mailer.env(emailsys, **extra))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    [(words, body)] = mailer.calls()
                    self.assertEqual(words[:len(arguments)], arguments)
                    self.assertEqual(words[len(arguments):len(arguments) + 3], ["Uw==", "", "a@example.com"])
                    self.assertEqual(body, "body\n")
                    self.assertFalse(os.path.exists(trap), "part of EMAILSYS ran")
            result = run_qormail(["a@example.com"], ["body"], mailer.env(mailer.path + " 'open"))
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(b"RC_EMAILSYS", result.stderr)
            self.assertEqual(mailer.calls(), [])

    def test_a_mailer_that_asks_to_try_later_gives_exit_status_75(self):
        with RecordingMailer() as mailer:
            for status, expected in [(75, 75), (69, 1), (0, 0)]:
                with self.subTest(mailer_exit=status):
                    result = run_qormail(["a@example.com"], ["body"],
                                         mailer.env(MAILER_EXIT=str(status)))
                    self.assertEqual(result.returncode, expected, result.stderr)
                    mailer.calls()
            # qormailer itself passes its sendmail's 75 on.
            env = clean_environment(QORMAILER_SENDMAIL=mailer.path, RECORD_DIR=mailer.records,
                                    MAILER_EXIT="75")
            result = run_qormail(["a@example.com"], ["body"], env)
            self.assertEqual(result.returncode, 75, result.stderr)
            self.assertIn(b"try again later", result.stderr)

    def test_sender_fields_on_the_mailer_road_are_named_once(self):
        with TemporaryFolder() as folder:
            env = clean_environment(QORMAILER_OUTBOX=os.path.join(folder, "outbox"))
            cases = [(["from=f@x.example"], [], 1), (["replyto=r@x.example"], [], 1),
                     ([], ["!EM_SENDER!s@x.example"], 1), ([], [], 0),
                     (["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1", "-o", "EMAILPORT=1",
                       "from=f@x.example"], [], 0)]
            for options, records, count in cases:
                with self.subTest(options=options, records=records):
                    system = [o for o in options if o.startswith(("-o", "EMAILS"))]
                    assignment = [o for o in options if o not in system]
                    result = run_qormail(system + ["a@example.com"] + assignment,
                                         records + ["one", "!EM_SEND!", "two"], env)
                    self.assertEqual(result.stderr.count(b"are not passed to the mailer"), count,
                                     result.stderr)


class Refusals(unittest.TestCase):
    def test_a_refused_option_is_named_with_its_value(self):
        env = clean_environment(QORMAILER_OUTBOX="/nonexistent/never-used")
        for option, shown in [("lrecl=abc", b"option LRECL=abc is not valid"),
                              ("flags=X", b"option FLAGS=X is not valid"),
                              ("nosuch=1", b"Syntax error in the option nosuch."),
                              ("recfm=\x1b[2J", b"option RECFM=\\x1B[2J is not valid")]:
            with self.subTest(option):
                result = run_qormail(["a@example.com", option], [], env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(shown, result.stderr)
                self.assertNotIn(b"\x1b", result.stderr)


class TerminalText(unittest.TestCase):
    HOSTILE = "\x1b]0;owned\x07\x1b[2J"

    def test_a_hostile_server_reply_is_shown_escaped(self):
        server = ScriptedServer(["220 hi", "250 ok", "250 ok", "550 " + self.HOSTILE + " no",
                                 "221 bye"])
        try:
            result = run_qormail(["--trace", "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1",
                                  "-o", "EMAILPORT=%d" % server.port, "a@example.com"], ["x"],
                                 clean_environment())
        finally:
            server.close()
        self.assertEqual(result.returncode, 1, result.stderr)
        for control in (b"\x1b", b"\x07"):
            self.assertNotIn(control, result.stderr)
        self.assertIn(b"\\x1B]0;owned\\x07\\x1B[2J", result.stderr)

    def test_the_subject_of_the_summary_and_the_mailer_messages_are_escaped(self):
        with TemporaryFolder() as folder:
            env = clean_environment(QORMAILER_OUTBOX=os.path.join(folder, "outbox"))
            result = run_qormail(["a@example.com"], ["!EM_SUBJECT!" + self.HOSTILE, "x"], env)
            self.assertNotIn(b"\x1b", result.stderr)
            self.assertNotIn(b"\x07", result.stderr)
            result = run_mailer(["\n", "bad address " + self.HOSTILE, "", "", "", ""],
                                env={"QORMAILER_OUTBOX": os.path.join(folder, "outbox")})
            self.assertEqual(result.returncode, 65, result.stderr)
            self.assertNotIn(b"\x1b", result.stderr)
            self.assertIn(b"\\x1B]0;owned", result.stderr)

    @unittest.skipIf(os.environ.get("QORTEST_SANITIZED") == "ON",
                     "the sanitizers reserve more address space than the limit allows")
    def test_running_out_of_memory_says_so(self):
        limit = 256 * 1024 * 1024

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        lines = b"".join(b"%07d " % i + b"x" * 72 + b"\n" for i in range(3_000_000))
        result = subprocess.run([QORMAIL, "a@example.com"], input=lines, capture_output=True,
                                env=clean_environment(QORMAILER_OUTBOX="/nonexistent/x"),
                                preexec_fn=limited, timeout=RUN_SECONDS)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn(b"std::bad_alloc", result.stderr)
        self.assertRegex(result.stderr, rb"(memory ran out|too big).*\d+ lines \(\d+ bytes\)")


class Qormailer(unittest.TestCase):
    def test_quoted_display_names_are_one_address(self):
        cases = [
            ('"Müller, Jürgen" <j@example.com>', [("Müller, Jürgen", "j@example.com")]),
            ("'\"Müller, Jürgen\" <j@example.com>' 'b@example.com'",
             [("Müller, Jürgen", "j@example.com"), ("", "b@example.com")]),
            ('"Müller, Jürgen" <j@example.com> "Doe, \\"JD\\"" <d@example.com>',
             [("Müller, Jürgen", "j@example.com"), ('Doe, "JD"', "d@example.com")]),
            ("'Ann Lee <a@example.com>'", [("Ann Lee", "a@example.com")]),
            ("'\"a <b> c\" <abc@example.com>' '\"<d>, e\" <de@example.com>'",
             [("a <b> c", "abc@example.com"), ("<d>, e", "de@example.com")]),
        ]
        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            for to, expected in cases:
                with self.subTest(to):
                    result = run_mailer([subject_word("S"), to, "", "", "", ""], b"x\n",
                                        env={"QORMAILER_OUTBOX": outbox})
                    self.assertEqual(result.returncode, 0, result.stderr)
                    [message] = outbox_messages(outbox)
                    for name in os.listdir(os.path.join(outbox, "new")):
                        os.unlink(os.path.join(outbox, "new", name))
                    self.assertEqual([(a.display_name, a.addr_spec)
                                      for a in message["to"].addresses], expected)

    def test_from_address_and_stored_only_when_stored(self):
        with TemporaryFolder() as folder:
            outbox = os.path.join(folder, "outbox")
            result = run_mailer([subject_word("S"), "a@example.com", "", "", "", ""], b"x\n",
                                env={"QORMAILER_OUTBOX": outbox,
                                     "QORMAILER_FROM": '"Robot, The" <robot@example.com>'})
            self.assertEqual(result.returncode, 0, result.stderr)
            [message] = outbox_messages(outbox)
            [sender] = message["from"].addresses
            self.assertEqual((sender.display_name, sender.addr_spec),
                             ("Robot, The", "robot@example.com"))
            for wrong in ["a@x.example, b@x.example", "no address <>", "'a@x' 'b@y'"]:
                with self.subTest(wrong):
                    result = run_mailer([subject_word("S"), "a@example.com", "", "", "", ""],
                                        b"x\n", env={"QORMAILER_OUTBOX": outbox,
                                                     "QORMAILER_FROM": wrong})
                    self.assertEqual(result.returncode, 65, result.stderr)
            blocker = os.path.join(folder, "file")
            open(blocker, "w").close()
            result = run_mailer([subject_word("S"), "a@example.com", "", "", "", ""], b"x\n",
                                env={"QORMAILER_OUTBOX": os.path.join(blocker, "o")})
            self.assertEqual(result.returncode, 73, result.stderr)
            self.assertIn(b"cannot create the outbox", result.stderr)
            self.assertNotIn(b"stored", result.stderr)


if __name__ == "__main__":
    unittest.main()
