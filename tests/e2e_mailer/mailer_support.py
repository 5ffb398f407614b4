"""Helpers of the mailer-road tests: the build root, running qormailer with its six words, and
reading what landed in a Maildir-style outbox with Python's email package."""
import base64
import email
import email.policy
import os
import subprocess
import tempfile

ROOT = os.environ.get("QORROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
QORMAILER = os.path.join(ROOT, "utilities", "bin", "qormailer")
QORMAIL = os.path.join(ROOT, "bin", "qormail")
RUN_SECONDS = 30


def subject_word(text, prefix=None):
    """The subject word as the module builds it: Base64 of the UTF-8 bytes with line feeds."""
    encoded = base64.encodebytes(text.encode("utf-8")).decode("ascii")
    if prefix:
        return prefix + encoded[:-1] + "?="
    return encoded if text else "\n"


def run_mailer(words, body=b"", env=None, cwd=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([QORMAILER] + list(words), input=body, capture_output=True,
                          env=environment, cwd=cwd, timeout=RUN_SECONDS)


def outbox_messages(outbox):
    """The messages in new/ parsed with the default policy, oldest first; tmp/ must be empty."""
    new = os.path.join(outbox, "new")
    if not os.path.isdir(new):
        return []
    tmp = os.path.join(outbox, "tmp")
    assert not os.path.isdir(tmp) or not os.listdir(tmp), "half a message left in tmp/"
    names = sorted(os.listdir(new), key=lambda n: os.stat(os.path.join(new, n)).st_mtime_ns)
    messages = []
    for name in names:
        with open(os.path.join(new, name), "rb") as f:
            messages.append(email.message_from_binary_file(f, policy=email.policy.default))
    return messages


def defects(message):
    found = []
    for part in message.walk():
        found.extend(part.defects)
        for value in part.values():
            found.extend(getattr(value, "defects", ()))
    return found


def attachments(message):
    return [(p.get_filename(), p.get_content_type(), p.get_payload(decode=True))
            for p in message.iter_attachments()]


class TemporaryFolder:
    def __enter__(self):
        self.holder = tempfile.TemporaryDirectory(prefix="qor-mailer-")
        return self.holder.name

    def __exit__(self, *exc):
        self.holder.cleanup()
