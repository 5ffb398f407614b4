"""Helpers of the Postfix tests: qormail run on either road against one private instance, its
standard input and options given, in an environment cleared of the caller's QOR_ settings."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from postfix_instance import PostfixInstance  # noqa: E402

ROOT = os.environ.get("QORROOT") or os.path.abspath(os.path.join(HERE, "..", "..", "build", "native"))
QORMAIL = os.path.join(ROOT, "bin", "qormail")
RUN_SECONDS = 60
SENDER = "sender@client.qormail.test"


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QOR_") and k not in ("QORROOT", "QORMAILER_SENDMAIL")}
    env.update(extra)
    return env


def smtp_road(mta):
    """System options, assignment options and environment for the SMTP road to `mta`."""
    return (["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1", "-o", "EMAILPORT=%d" % mta.port,
             "-o", "EMAILHELO=client.qormail.test"], ["from=" + SENDER], clean_environment())


def mailer_road(mta):
    """The same for the mailer road: qormailer handing the message to `mta`'s sendmail."""
    return [], [], clean_environment(QORMAILER_SENDMAIL=mta.sendmail)


ROADS = {"smtp": smtp_road, "mailer": mailer_road}


def start_postfix():
    """The instance the tests share, with every strict check on."""
    return PostfixInstance()


def qormail_command(mta, road, args):
    """qormail's words for `road` ("smtp" or "mailer"): args start with the PHYSICAL-NAME."""
    system, assignment, env = ROADS[road](mta)
    return [QORMAIL] + system + list(args) + assignment, env


def run_qormail(mta, road, args, stdin=b"", **kwargs):
    """Runs qormail on `road` with `args`; stdin is bytes or a file object."""
    command, env = qormail_command(mta, road, args)
    if isinstance(stdin, (bytes, bytearray)):
        return subprocess.run(command, input=stdin, capture_output=True, env=env,
                              timeout=RUN_SECONDS, **kwargs)
    return subprocess.run(command, stdin=stdin, capture_output=True, env=env,
                          timeout=RUN_SECONDS, **kwargs)


def certificates_for_postfix(prefix):
    """A test CA and server certificate in a new temporary folder that Postfix's processes may
    read: (the folder's holder, the certificates' folder). Skips the test when they cannot be
    made."""
    import tempfile
    import unittest
    holder = tempfile.TemporaryDirectory(prefix=prefix)
    certs = os.path.join(holder.name, "certs")
    make = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                        "make_certificates.py")
    done = subprocess.run(["/usr/bin/python3", make, certs], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        holder.cleanup()
        raise unittest.SkipTest("certificates: " + done.stderr)
    os.chmod(holder.name, 0o755)
    os.chmod(certs, 0o755)
    return holder, certs
