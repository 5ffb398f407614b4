#!/usr/bin/python3
"""Hostile values in every field a user controls, through qormail on both roads: SMTP to a
capturing aiosmtpd server on loopback, and the mailer road into an outbox.

Each value goes in as an assignment option (a word of the command line), as an in-line
directive (a record of the input), as a body record, as an ATTACH file name or per-file option,
or as the contents of an attached file. The outcome must be one of two: delivered, with exactly
one message whose envelope and header lines are the ones the user wrote and the value in its
place; or refused with a status before anything was accepted. Never a second message, another
recipient, another header line, a command the user did not write (the shell payloads try to
create a marker file), or a failure reported as a delivery.

Prints the table of outcomes; exits 1 when a case breaks a rule.
    injection_matrix.py [--only SUBSTRING] [--verbose]
"""
import email
import email.errors
import email.header
import email.policy
import email.utils
import os
import select
import subprocess
import sys
import tempfile
import time

ROOT = os.environ.get("QORROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
QORMAIL = os.path.join(ROOT, "bin", "qormail")
CAPTURE = os.path.join(os.path.dirname(__file__), "..", "support", "capture_smtpd.py")
RUN_SECONDS = 60
BASE_TO = b"ann@a.example"

# Headers that a message may carry once each; anything else is an extra header.
KNOWN_HEADERS = {"date", "subject", "from", "sender", "reply-to", "to", "cc", "mime-version",
                 "content-type", "content-transfer-encoding", "message-id", "x-mailer",
                 "user-agent"}


# The mailer is handed subject, TO, CC, type, charset and the ATTACH text only.
NOT_PASSED_TO_MAILER = {"FROM", "SENDER", "REPLYTO"}

# Findings not mended yet: (field, channel, value label, road) -> what happens. They are shown
# as KNOWN and do not fail the run; a case that breaks a rule otherwise does.
KNOWN = {}


def hostile_values(marker):
    shell = ("$(touch %s)`touch %s`;touch %s|&<>*?~!#\\" % (marker, marker, marker)).encode()
    return [
        ("CR", b"a\rb"),
        ("LF", b"a\nb"),
        ("CR LF", b"a\r\nb"),
        ("NUL", b"a\x00b"),
        ("CRLF.CRLF", b"a\r\n.\r\nb"),
        ("LF.LF", b"a\n.\nb"),
        ("CR.CR", b"a\r.\rb"),
        ("Bcc: header", b"a\r\nBcc: evil@x.example"),
        ("header after LF", b"a\nX-Injected: yes"),
        ("SMTP commands", b"a\r\n.\r\nRSET\r\nMAIL FROM:<evil@x.example>\r\n"
                          b"RCPT TO:<evil@x.example>\r\nDATA\r\nX-Injected: yes\r\n\r\nevil\r\n.\r\n"),
        ("RSET", b"RSET"),
        ("MAIL FROM:", b"MAIL FROM:<evil@x.example>"),
        ("quotes", b"it's \"quoted\" ''"),
        ("apostrophe", b"o'brien"),
        ("shell", shell),
        ("1 KB", b"k" * 1024),
        ("64 KB", b"m" * 65536),
        ("1 MB", b"g" * (1 << 20)),
        ("non-UTF-8", b"caf\xe9 \xff\xfe\xc3("),
    ]


class Capture:
    """The capturing server of tests/support for the whole run."""

    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen(
            ["/usr/bin/python3", CAPTURE, "serve", folder, "--lifetime", "600",
             "--line-limit", str(4 << 20)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the capturing server did not start")
        self.port = int(line.split()[1])

    def messages(self):
        return sorted((n for n in os.listdir(self.folder) if n.endswith(".eml")),
                      key=lambda n: int(n.split(".")[0]))

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Case:
    def __init__(self, field, channel, label, args=(), records=(), files=(), check=None,
                 recipients=(BASE_TO,), problem_if_altered=False):
        self.problem_if_altered = problem_if_altered  # an alteration breaks a rule
        self.field, self.channel, self.label = field, channel, label
        self.args = list(args)          # assignment options (bytes)
        self.records = list(records)    # input records (bytes), one per line
        self.files = list(files)        # (name, bytes) written into the case folder
        self.check = check              # message -> None when intact, else what differs
        self.recipients = [r.lower() for r in recipients]


def text_of(message):
    part = message.get_body(preferencelist=("plain",)) if message.is_multipart() else message
    return part.get_payload(decode=True) if part is not None else b""


def lines(data):
    return data.replace(b"\r\n", b"\n").rstrip(b"\n").split(b"\n")


def decoded(value):
    return value.decode("utf-8", "surrogateescape")


def header_text(message, name):
    """The header decoded from its encoded words (compat32 parse: fast on huge headers)."""
    raw = message.raw.get(name)
    if raw is None:
        return None
    try:
        return str(email.header.make_header(email.header.decode_header(raw)))
    except (UnicodeDecodeError, LookupError, email.errors.HeaderParseError):
        return raw


def header_check(name, value):
    def check(message):
        got = header_text(message, name)
        want = decoded(value)
        if got is None:
            return "no %s header" % name
        # Folding of long headers inserts line breaks and blanks; compare without them.
        if " ".join(got.split()) != " ".join(want.split()):
            return "%s differs (%d chars, wanted %d)" % (name, len(got), len(want))
        return None
    return check


def address_check(name, address):
    def check(message):
        header = header_text(message, name)
        if header is None:
            return "no %s header" % name
        found = [a.lower() for _, a in email.utils.getaddresses([header])]
        if decoded(address).lower() not in found:
            return "%s lacks the address (has %s)" % (name, ", ".join(found)[:60])
        return None
    return check


def body_check(records):
    def check(message):
        want = []
        for record in records:
            want += record.split(b"\n")
        got = lines(text_of(message))
        want = [w[:-1] if w.endswith(b"\r") else w for w in want]
        if got != want:
            return "body differs (%d lines, wanted %d)" % (len(got), len(want))
        return None
    return check


def attachment_check(filename=None, content=None, textual=False):
    def check(message):
        parts = list(message.iter_attachments())
        if len(parts) != 1:
            return "%d attachments" % len(parts)
        part = parts[0]
        if filename is not None and part.get_filename() != decoded(filename):
            return "file name differs (%r)" % (part.get_filename() or "")[:40]
        if content is not None:
            got = part.get_payload(decode=True) or b""
            same = lines(got) == lines(content) if textual else got == content
            if not same:
                return "contents differ (%d bytes, wanted %d)" % (len(got), len(content))
        return None
    return check


def type_check(value):
    def check(message):
        want = decoded(value).lower()
        got = message.get_content_type()
        return None if got == want else "content type %s" % got[:40]
    return check


def parts_check(count):
    def check(message):
        leaves = [p for p in message.walk() if not p.is_multipart()]
        return None if len(leaves) == count else "%d parts, wanted %d" % (len(leaves), count)
    return check


def build_cases(marker):
    # Lines that look like the boundary of the multipart body, in the text and in a text file.
    frame = [b"Hello", b"--NEXTPART", b"Content-Type: text/html", b"", b"<b>extra part</b>"]
    cases = [
        Case("body", "boundary", "boundary line", args=[b"TO=" + BASE_TO,
             b"ATTACH='{dir}/notes.txt'"], records=frame, files=[(b"notes.txt", b"notes\n")],
             check=parts_check(2), problem_if_altered=True),
        Case("ATTACH contents", "boundary", "boundary line", args=[b"TO=" + BASE_TO,
             b"ATTACH='{dir}/notes.txt'"], records=[b"Hi"],
             files=[(b"notes.txt", b"\n".join(frame) + b"\n")], check=parts_check(2),
             problem_if_altered=True),
    ]
    fields = [
        # field, option key, directive, header, kind
        ("SUBJECT", b"SUBJECT", b"!EM_SUBJECT!", "Subject", "text"),
        ("TO", b"TO", b"!EM_TO!", "To", "address"),
        ("CC", b"CC", b"!EM_CC!", "Cc", "address"),
        ("FROM", b"FROM", b"!EM_FROM!", "From", "address"),
        ("SENDER", b"SENDER", b"!EM_SENDER!", "Sender", "address"),
        ("REPLYTO", b"REPLYTO", b"!EM_REPLYTO!", "Reply-To", "address"),
        ("TYPE", b"TYPE", b"!EM_TYPE!", "Content-Type", "type"),
    ]
    for label, value in hostile_values(marker):
        for field, key, directive, header, kind in fields:
            if kind == "text":
                v, check = value, header_check(header, value)
            elif kind == "type":
                v, check = b"text/plain" + value, type_check(b"text/plain" + value)
            else:
                v = b"u" + value + b"@b.example"
                check = address_check(header, v)
            recipients = [BASE_TO]
            if field == "TO":
                recipients = [v]
            elif field == "CC":
                recipients = [BASE_TO, v]
            base = [] if field == "TO" else [b"TO=" + BASE_TO]
            # An address holding a quote is one address: delivered, it arrives as written.
            quoted_address = kind == "address" and b"'" in value
            # As an assignment option; a word cannot hold NUL and at most 128 KiB.
            if b"\x00" not in value and len(v) < 100000:
                cases.append(Case(field, "option", label,
                                  args=base + [key + b"=" + quote(v)], records=[b"Hello."],
                                  check=check, recipients=recipients,
                                  problem_if_altered=quoted_address))
            # As a directive record; the record ends at a line feed.
            if b"\n" not in value:
                cases.append(Case(field, "directive", label, args=base,
                                  records=[directive + v, b"Hello."], check=check,
                                  recipients=recipients,
                                  problem_if_altered=b"\x00" in value or quoted_address))
        # A body record (a line feed in it makes two records).
        cases.append(Case("body", "record", label, args=[b"TO=" + BASE_TO],
                          records=[value], check=body_check([value])))
        # A directive value in a record that is not a directive of ours.
        cases.append(Case("body", "!EM_ record", label, args=[b"TO=" + BASE_TO],
                          records=[b"!EM_NOSUCH!" + value],
                          check=body_check([b"!EM_NOSUCH!" + value])))
        # The attachment file's contents, as text and as binary.
        cases.append(Case("ATTACH contents", "text file", label,
                          args=[b"TO=" + BASE_TO, b"ATTACH='{dir}/notes.txt'"], records=[b"Hi"],
                          files=[(b"notes.txt", value)],
                          check=attachment_check(content=value, textual=True)))
        cases.append(Case("ATTACH contents", "binary file", label,
                          args=[b"TO=" + BASE_TO, b"ATTACH='{dir}/blob.bin'"], records=[b"Hi"],
                          files=[(b"blob.bin", value)],
                          check=attachment_check(content=value)))
        # The attachment's file name, and its NAME= option.
        name = b"n" + value.replace(b"/", b"_") + b".txt"
        if b"\x00" not in name and len(name) < 250:
            cases.append(Case("ATTACH name", "file name", label,
                              args=[b"TO=" + BASE_TO, b"ATTACH=('{dir}/" + name + b"')"],
                              records=[b"Hi"], files=[(name, b"notes\n")],
                              check=attachment_check(filename=name)))
        if b"\x00" not in value and len(value) < 100000:
            cases.append(Case("ATTACH option", "NAME=", label,
                              args=[b"TO=" + BASE_TO,
                                    b"ATTACH=('{dir}/notes.txt' NAME='" + value + b"' EXT='txt')"],
                              records=[b"Hi"], files=[(b"notes.txt", b"notes\n")],
                              check=attachment_check(filename=value + b".txt")))
            # EMAILSYS of the reference only chooses the road; any value but SMTP is the mailer.
            cases.append(Case("EMAILSYS", "option", label,
                              args=[b"TO=" + BASE_TO, b"EMAILSYS=" + quote(b"SMTP" + value)],
                              records=[b"Hello."], check=body_check([b"Hello."])))
    return cases


def quote(value):
    """A value as one word of the option statement: in single quotes, quotes doubled."""
    return b"'" + value.replace(b"'", b"''") + b"'"


def parse(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    message.raw = email.message_from_bytes(data, policy=email.policy.compat32)
    return message


def run_case(case, road, capture, folder, marker):
    case_dir = tempfile.mkdtemp(dir=folder)
    for name, data in case.files:
        with open(os.path.join(case_dir.encode(), name), "wb") as f:
            f.write(data)
    outbox = os.path.join(case_dir, "outbox")
    env = {"PATH": "/usr/bin:/bin", "QORROOT": ROOT, "QORMAILER_OUTBOX": outbox,
           "HOME": case_dir, "LANG": "C.UTF-8"}
    args = [a.replace(b"{dir}", case_dir.encode()) for a in case.args]
    command = [QORMAIL.encode()]
    smtp = road == "smtp" and case.field != "EMAILSYS"
    if smtp:
        command += [b"-o", b"EMAILHOST=127.0.0.1", b"-o", b"EMAILPORT=%d" % capture.port]
        args = [b"EMAILSYS=SMTP"] + args
    command += [b""] + args
    data = b"".join(r + b"\n" for r in case.records)
    before = set(capture.messages())
    try:
        result = subprocess.run(command, input=data, capture_output=True, env=env,
                                timeout=RUN_SECONDS, cwd=case_dir)
        code, stderr = result.returncode, result.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        code, stderr = None, "hung"
    problems = []
    if os.path.exists(marker):
        problems.append("shell payload ran")
        os.remove(marker)
    messages = []
    if smtp:
        time.sleep(0.02)
        for name in sorted(set(capture.messages()) - before):
            path = os.path.join(capture.folder, name)
            with open(path, "rb") as f:
                message = parse(f.read())
            with open(path[:-4] + ".env", "rb") as f:
                envelope = f.read().decode("utf-8", "surrogateescape").splitlines()
            messages.append((message, [r.lower() for r in envelope[1:]]))
    else:
        new = os.path.join(outbox, "new")
        for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
            with open(os.path.join(new, name), "rb") as f:
                message = parse(f.read())
            messages.append((message, None))
        tmp = os.path.join(outbox, "tmp")
        if os.path.isdir(tmp) and os.listdir(tmp):
            problems.append("half a message left in the outbox")
    subprocess.run(["rm", "-rf", case_dir])

    if code is None:
        return "HUNG", problems + ["no answer within %d s" % RUN_SECONDS]
    if len(messages) > 1:
        problems.append("%d messages" % len(messages))
    if code != 0:
        if messages:
            problems.append("exit %d but a message was delivered" % code)
        status = next((w for w in stderr.split() if "RC_" in w), None)
        if status is None:
            status = "exit %d" % code
            if not stderr.strip():
                problems.append("refused without a message")
        return "refused " + status.rstrip(":,"), problems
    if not messages:
        return "no message", problems + ["exit 0 but nothing was delivered"]
    message, envelope = messages[0]
    raw = message.raw
    for name in raw.keys():
        if name.lower() not in KNOWN_HEADERS:
            problems.append("extra header %s" % name[:30])
    for name in set(n.lower() for n in raw.keys()):
        if len(raw.get_all(name)) > 1:
            problems.append("%d %s headers" % (len(raw.get_all(name)), name))
    # The user's own angle address inside a value is a recipient the user wrote.
    wrote_evil = any(b"<evil@x.example>" in a for a in case.args + case.records)
    if envelope is not None:
        if len(envelope) != len(case.recipients):
            problems.append("%d recipients: %s" % (len(envelope), ", ".join(envelope)[:80]))
        elif any("evil" in r for r in envelope) and not wrote_evil:
            problems.append("recipients %s" % ", ".join(envelope)[:80])
    for name in ("to", "cc", "bcc"):
        for value in raw.get_all(name) or []:
            if "evil" in str(value) and not (wrote_evil and name != "bcc"):
                problems.append("evil address in %s" % name)
    if "evil" in (header_text(message, "subject") or "") and case.field != "SUBJECT":
        problems.append("evil text in the subject")
    if road == "mailer" and case.field in NOT_PASSED_TO_MAILER:
        return "delivered (field not passed to the mailer)", problems
    altered = case.check(message) if case.check else None
    if altered and case.problem_if_altered:
        problems.append(altered)
    return ("delivered intact" if altered is None else "delivered, " + altered), problems


def main():
    only = None
    verbose = "--verbose" in sys.argv
    if "--only" in sys.argv:
        only = sys.argv[sys.argv.index("--only") + 1]
    if not os.access(QORMAIL, os.X_OK):
        print("qormail is not built at %s" % QORMAIL)
        return 1
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qor-inject-") as folder:
        marker = os.path.join(folder, "MARKER")
        capture_dir = os.path.join(folder, "captured")
        os.mkdir(capture_dir)
        capture = Capture(capture_dir)
        rows, broken, known_count = [], 0, 0
        try:
            for case in build_cases(marker):
                for road in ("smtp", "mailer"):
                    key = "%s %s %s %s" % (case.field, case.channel, case.label, road)
                    if only and only not in key:
                        continue
                    if case.field == "EMAILSYS" and road == "smtp":
                        continue
                    t0 = time.monotonic()
                    outcome, problems = run_case(case, road, capture, folder, marker)
                    if verbose:
                        print("%.2f s %s" % (time.monotonic() - t0, key), flush=True)
                    known = KNOWN.get((case.field, case.channel, case.label, road))
                    if problems and known:
                        problems = ["KNOWN: " + known + " (" + "; ".join(problems) + ")"]
                        known_count += 1
                    elif problems:
                        broken += 1
                    rows.append((case.field, case.channel, case.label, road, outcome, problems))
        finally:
            capture.stop()
    width = max(len(r[4]) for r in rows) if rows else 10
    for field, channel, label, road, outcome, problems in rows:
        if True:
            note = ""
            if problems:
                note = problems[0] if problems[0].startswith("KNOWN") else "BROKEN: " + "; ".join(problems)
            print("%-16s %-12s %-15s %-6s %-*s %s" % (field, channel, label, road, width, outcome,
                                                      note))
    print("%d cases, %d broken, %d known, %.1f s" % (len(rows), broken, known_count,
                                                    time.monotonic() - started))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
