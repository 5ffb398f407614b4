"""Helpers of the mailer-road tests: the build root, running qormailer with its six words,
reading what landed in a Maildir-style outbox with Python's email package, and killing qormail
while it hands a message to a mailer."""
import base64
import email
import email.policy
import os
import signal
import subprocess
import tempfile
import time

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


# Runs qormailer once told to: the test kills qormail while this mailer has not read its input.
HELD_MAILER = """#!/bin/sh
echo $$ > "$RECORD.mailer"
n=0
while [ ! -e "$RECORD.go" ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n + 1)); done
exec "$QORMAILER" "$@" 2> "$RECORD.err"
"""


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def still_running(pid):
    """Whether the process runs (a zombie has ended: whoever adopted it may not reap it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):  # gone, perhaps while it was read
        return False


def wait_until(condition, seconds=RUN_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)


def kill_during_hand_off(command, env, body, folder):
    """Runs qormail (`command`, with `body` on its input) with HELD_MAILER as its mailer, kills
    it while the mailer has not read its input (qormail waits on the full pipe), then lets the
    mailer run qormailer and waits for it to end. What qormailer said on standard error."""
    record = os.path.join(folder, "record")
    env = dict(env, QOR_EMAILSYS=write_script(os.path.join(folder, "held-mailer"), HELD_MAILER),
               QORMAILER=QORMAILER, RECORD=record)
    qormail = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
    try:
        qormail.stdin.write(body)
        qormail.stdin.close()
        wait_until(lambda: os.path.exists(record + ".mailer"))
        time.sleep(0.1)
        assert qormail.poll() is None, "the hand-off ended before the kill"
    finally:
        os.kill(qormail.pid, signal.SIGKILL)
        qormail.wait(timeout=RUN_SECONDS)
    open(record + ".go", "w").close()
    with open(record + ".mailer") as f:
        mailer_pid = int(f.read())
    wait_until(lambda: not still_running(mailer_pid))
    with open(record + ".err", "rb") as f:
        return f.read()
