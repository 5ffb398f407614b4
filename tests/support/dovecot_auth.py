"""A private Dovecot that runs its authentication service only, for a private Postfix's SASL:
its own configuration, state and log under one temporary folder, one user of a passwd file, and
the auth service on a free loopback port (Postfix: smtpd_sasl_type = dovecot, smtpd_sasl_path =
inet:127.0.0.1:PORT).

    with DovecotAuth("user", "secret") as auth:
        auth.port

It is stopped through its own master's PID. Without Dovecot (Debian package dovecot-core), or
not as the superuser, the constructor raises unittest.SkipTest saying why, its text starting
"private Dovecot:"."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DOVECOT = "/usr/sbin/dovecot"
START_SECONDS = 20

CONFIGURATION = """\
base_dir = {root}/run
state_dir = {root}/state
protocols =
listen = 127.0.0.1
log_path = {root}/dovecot.log
ssl = no
auth_mechanisms = plain login
disable_plaintext_auth = no
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={root}
}}
service auth {{
  inet_listener auth-inet {{
    address = 127.0.0.1
    port = {port}
  }}
}}
service stats {{
  unix_listener stats-reader {{
    mode = 0600
  }}
  unix_listener stats-writer {{
    mode = 0600
  }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DovecotAuth:
    def __init__(self, login, password):
        if not os.path.exists(DOVECOT):
            raise unittest.SkipTest("private Dovecot: not installed (Debian package dovecot-core)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("private Dovecot: the master runs as the superuser only")
        for user in ("dovecot", "dovenull"):
            try:
                pwd.getpwnam(user)
            except KeyError:
                raise unittest.SkipTest("private Dovecot: the user %s is missing" % user)
        self.root = tempfile.mkdtemp(prefix="qor-dovecot-")
        os.chmod(self.root, 0o755)
        self.port = free_port()
        self.pid = None
        for name in ("run", "state"):
            os.makedirs(os.path.join(self.root, name))
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (login, password))
        # Read by the auth process, which runs as the user dovecot; nobody else may.
        os.chmod(os.path.join(self.root, "passwd"), 0o600)
        dovecot = pwd.getpwnam("dovecot")
        os.chown(os.path.join(self.root, "passwd"), dovecot.pw_uid, dovecot.pw_gid)
        self.config = os.path.join(self.root, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(CONFIGURATION.format(root=self.root, port=self.port))
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start(self):
        # The master goes into the background and keeps what it was given as output: a file,
        # never a pipe this process would wait on.
        errors = os.path.join(self.root, "start.err")
        with open(errors, "w") as sink:
            done = subprocess.run([DOVECOT, "-c", self.config], stdin=subprocess.DEVNULL,
                                  stdout=sink, stderr=sink, timeout=START_SECONDS)
        if done.returncode != 0:
            with open(errors, errors="replace") as f:
                raise RuntimeError("dovecot -c %s failed: %s" % (self.config, f.read()))
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.pid is None:
                try:
                    with open(os.path.join(self.root, "run", "master.pid")) as f:
                        self.pid = int(f.read().strip())
                except (OSError, ValueError):
                    pass
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    if self.pid is not None:  # known, so that stop() can end it
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the private Dovecot did not listen on port %d\n%s"
                           % (self.port, self.log_text()))

    def log_text(self):
        try:
            with open(os.path.join(self.root, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return "(no log)"

    def stop(self):
        """Ends the master by its PID (it ends its own children) and removes the folder."""
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                deadline = time.monotonic() + START_SECONDS
                while time.monotonic() < deadline:
                    os.kill(self.pid, 0)
                    time.sleep(0.05)
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.pid = None
        if getattr(self, "root", None):
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None
