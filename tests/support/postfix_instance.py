"""A private Postfix instance for end-to-end tests: its own configuration, queue and data
folders under one temporary folder, smtpd on a free loopback port with strict checks on, and
every recipient of every domain delivered into one Maildir that the test reads back.

    with PostfixInstance() as mta:
        mta.port                 # smtpd on 127.0.0.1
        mta.sendmail             # a script that runs Postfix's sendmail on this instance
        mta.wait_for_messages(1) # [email.message.EmailMessage], oldest first (policy=default)

extra_settings adds to main.cf, extra_services to master.cf (the tlsmgr a TLS server needs).

The strict checks: bare line feeds refused, RFC 821 envelopes, HELO required and fully
qualified, sender and recipient fully qualified. Nothing leaves the machine: every domain is a
mailbox domain of this instance, and it listens on 127.0.0.1 only.

Postfix's master runs as the superuser only; elsewhere, or with Postfix missing, the
constructor raises unittest.SkipTest saying why, its text starting "private Postfix:"."""
import email
import email.policy
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

POSTFIX = "/usr/sbin/postfix"
POSTCONF = "/usr/sbin/postconf"
SENDMAIL = "/usr/sbin/sendmail"
DAEMONS = "/usr/lib/postfix/sbin"
START_SECONDS = 30
PORT_ATTEMPTS = 3
DELIVERY_SECONDS = 30

# The services the instance needs, none chrooted; smtpd's line is added with its port.
MASTER_SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def supports(parameter):
    """Whether this Postfix knows a main.cf parameter (postconf -d prints nothing otherwise)."""
    done = subprocess.run([POSTCONF, "-d", parameter], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.startswith(parameter + " =")


class PostfixInstance:
    """Starts on construction (or skips), stops on exit of the with block or on stop()."""

    def __init__(self, require_fqdn_helo=True, extra_settings=None, extra_services=""):
        if not os.path.exists(POSTFIX) or not os.path.isdir(DAEMONS):
            raise unittest.SkipTest("private Postfix: not installed (Debian package postfix)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("private Postfix: the master runs as the superuser only")
        try:
            pwd.getpwnam("postfix")
            grp.getgrnam("postdrop")
        except KeyError:
            raise unittest.SkipTest("private Postfix: the postfix user or postdrop group is missing")
        # The free port is only free when it was looked up: another process may bind it before
        # the master does. Such a start is tried again on a new port, a bounded number of times.
        for attempt in range(PORT_ATTEMPTS):
            self.root = tempfile.mkdtemp(prefix="qor-postfix-")
            self.config = os.path.join(self.root, "etc")
            self.maildir = os.path.join(self.root, "mail", "inbox")
            self.sendmail = os.path.join(self.root, "sendmail")
            self.log = os.path.join(self.root, "maillog")
            self.port = free_port()
            self.running = False
            try:
                self._write_configuration(require_fqdn_helo, extra_settings or {}, extra_services)
                self._start()
                return
            except BaseException:
                port_taken = "Address already in use" in self.log_text()
                self.stop()
                if not port_taken or attempt + 1 == PORT_ATTEMPTS:
                    raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _write_configuration(self, require_fqdn_helo, extra_settings, extra_services=""):
        os.makedirs(self.config)
        os.makedirs(os.path.join(self.root, "mail"))
        os.makedirs(os.path.join(self.root, "queue"))
        os.chmod(self.root, 0o755)
        postfix = pwd.getpwnam("postfix")
        os.makedirs(os.path.join(self.root, "data"), mode=0o700)
        os.chown(os.path.join(self.root, "data"), postfix.pw_uid, postfix.pw_gid)
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(self.root, "mail"), nobody.pw_uid, nobody.pw_gid)
        helo = "reject_invalid_helo_hostname"
        if require_fqdn_helo:
            helo += ", reject_non_fqdn_helo_hostname"
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(self.root, "queue"),
            "data_directory": os.path.join(self.root, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "mx.qormail.test",
            "mydomain": "qormail.test",
            "myorigin": "$myhostname",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "maillog_file": self.log,
            "maillog_file_prefixes": self.root,
            "alias_maps": "",
            "alias_database": "",
            "relayhost": "",
            "smtp_dns_support_level": "disabled",
            "disable_dns_lookups": "yes",
            "smtpd_peername_lookup": "no",
            # Every domain is ours; every recipient lands in one Maildir owned by nobody.
            "virtual_mailbox_domains": "static:all",
            "virtual_mailbox_maps": "static:inbox/",
            "virtual_mailbox_base": os.path.join(self.root, "mail"),
            "virtual_uid_maps": "static:%d" % nobody.pw_uid,
            "virtual_gid_maps": "static:%d" % nobody.pw_gid,
            "virtual_minimum_uid": "1",
            "virtual_mailbox_limit": "0",
            "message_size_limit": str(512 * 1024 * 1024),
            "notify_classes": "",
            "biff": "no",
            # The strict checks a careful site runs.
            "strict_rfc821_envelopes": "yes",
            "smtpd_helo_required": "yes",
            "smtpd_helo_restrictions": helo,
            "smtpd_sender_restrictions": "reject_non_fqdn_sender",
            "smtpd_recipient_restrictions":
                "reject_non_fqdn_sender, reject_non_fqdn_recipient, permit_mynetworks, "
                "reject_unauth_destination",
        }
        # Bare line feeds in DATA: refused even from our own networks (Postfix 3.5.23,
        # 3.6.13, 3.7.9 and later know the setting; an older one runs without it).
        if supports("smtpd_forbid_bare_newline"):
            settings["smtpd_forbid_bare_newline"] = "yes"
            settings["smtpd_forbid_bare_newline_exclusions"] = ""
        settings.update(extra_settings)
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            for name, value in settings.items():
                f.write("%s = %s\n" % (name, value))
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port)
            f.write(MASTER_SERVICES)
            f.write(extra_services)
        with open(self.sendmail, "w") as f:
            f.write("#!/bin/sh\nexec %s -C '%s' \"$@\"\n" % (SENDMAIL, self.config))
        os.chmod(self.sendmail, 0o755)

    def postfix(self, *words):
        return subprocess.run([POSTFIX, "-c", self.config] + list(words), capture_output=True,
                              text=True, timeout=START_SECONDS)

    def _start(self):
        done = self.postfix("start")
        if done.returncode != 0:
            raise RuntimeError("postfix -c %s start failed: %s%s\n%s" % (
                self.config, done.stdout, done.stderr, self.log_text()))
        self.running = True
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.settimeout(5)
                    if s.recv(512).startswith(b"220"):
                        s.sendall(b"QUIT\r\n")
                        s.recv(512)
                        self._wait_for_log("disconnect from", deadline)
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the private Postfix did not answer on port %d\n%s"
                           % (self.port, self.log_text()))

    def _wait_for_log(self, text, deadline):
        """Waits (bounded) until the mail log holds `text`, so that what a test counts in the
        log afterwards is its own doing, not the start's."""
        while text not in self.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)

    def master_pid(self):
        try:
            with open(os.path.join(self.root, "queue", "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        """Stops the master (postfix stop, then its own PID if it lingers) and removes it all."""
        if self.running:
            pid = self.master_pid()
            self.postfix("stop")
            deadline = time.monotonic() + START_SECONDS
            while pid is not None and time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                if pid is not None:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            self.running = False
        if getattr(self, "root", None):
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return "(no mail log)"

    def message_files(self):
        """Paths of the delivered messages, oldest first."""
        new = os.path.join(self.maildir, "new")
        if not os.path.isdir(new):
            return []
        paths = [os.path.join(new, n) for n in os.listdir(new)]
        return sorted(paths, key=lambda p: (os.stat(p).st_mtime_ns, p))

    def raw_messages(self):
        result = []
        for path in self.message_files():
            with open(path, "rb") as f:
                result.append(f.read())
        return result

    def wait_for_messages(self, count, seconds=DELIVERY_SECONDS, policy=email.policy.default):
        """The first `count` delivered messages parsed with `policy`, waiting a bounded time."""
        deadline = time.monotonic() + seconds
        while len(self.message_files()) < count:
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d messages delivered in %d s\n%s" % (
                    len(self.message_files()), count, seconds, self.log_text()[-4000:]))
            time.sleep(0.05)
        return [email.message_from_bytes(raw, policy=policy)
                for raw in self.raw_messages()[:count]]

    def take_messages(self, count, seconds=DELIVERY_SECONDS, policy=email.policy.default):
        """As wait_for_messages, then empties the Maildir for the next case."""
        messages = self.wait_for_messages(count, seconds, policy)
        for path in self.message_files():
            os.unlink(path)
        return messages

    def rejections(self):
        """The log lines of refusals (NOQUEUE reject, or a refused DATA)."""
        return [line for line in self.log_text().splitlines() if "reject" in line]
