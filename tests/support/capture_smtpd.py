#!/usr/bin/python3
"""A capturing SMTP server on loopback for tests, and a dump of captured messages.

Serve:  capture_smtpd.py serve DIR [--lifetime S] [--line-limit N]
                                   [--tls starttls|implicit --cert FILE --key FILE]
                                   [--auth LOGIN:PASSWORD]
    Starts an aiosmtpd server on 127.0.0.1 at a free port, prints "PORT <n>" on standard
    output, and writes every message it accepts as DIR/<n>.eml (the DATA bytes as received,
    after dot-unstuffing) and DIR/<n>.env (MAIL FROM, then one RCPT TO a line). It stops when
    standard input is closed, or after --lifetime seconds (default 300), whichever comes first.
    --line-limit raises the server's limit on the length of a line (1001 with its CR LF by
    default, as RFC 5321 has it), for messages whose lines are longer on purpose.
    --tls starttls offers STARTTLS with the certificate and key given and requires it before
    any mail command; --tls implicit speaks TLS from the first byte. The server name each
    client sends in its TLS hello is appended to DIR/sni.log ("-" for a hello without one).
    --auth offers AUTH PLAIN and LOGIN (over TLS only, when TLS is served) and requires a login
    with that name and password before any mail command (with LOGIN alone, the password is the
    environment variable CAPTURE_SMTPD_PASSWORD); each login tried is appended to
    DIR/auth.log as "MECHANISM LOGIN ok|refused".

Dump:   capture_smtpd.py dump FILE.eml
    Parses the message with Python's email package (policy.default) and prints one line per
    fact, "KEY HEX", HEX being the UTF-8 (headers) or raw (payload) bytes in hexadecimal:
      header.<Name>        the decoded header value (once per occurrence)
      raw.<Name>           the header as it stands in the message, unfolded
      part.<i>.type        content type of leaf part i (depth-first)
      part.<i>.charset     its charset parameter, when given
      part.<i>.cte         its Content-Transfer-Encoding
      part.<i>.filename    its file name, when given
      part.<i>.payload     its payload, transfer-decoded (bytes as they were encoded)
      defects              the defects the parser found, joined by "; "
"""
import email
import email.policy
import os
import sys
import threading

from loopback_smtpd import start_on_free_port


class Capture:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.directory, str(n))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def tls_arguments(directory, mode, certificate, key):
    """The Controller's keyword arguments for the TLS mode (none, starttls, implicit)."""
    if not mode:
        return {}
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)

    def record_server_name(connection, name, context):
        with open(os.path.join(directory, "sni.log"), "a") as f:
            f.write("%s\n" % (name or "-"))

    context.sni_callback = record_server_name
    if mode == "starttls":
        return {"tls_context": context, "require_starttls": True}
    if mode == "implicit":
        return {"ssl_context": context}
    raise SystemExit("unknown --tls mode %r" % mode)


def auth_arguments(directory, credentials, tls_mode):
    """The Controller's keyword arguments for AUTH with one login name and password."""
    if not credentials:
        return {}
    from aiosmtpd.smtp import AuthResult, LoginPassword
    login, colon, password = credentials.partition(":")
    if not colon:  # the password from the environment, kept off the command line
        password = os.environ.get("CAPTURE_SMTPD_PASSWORD", "")

    def authenticator(server, session, envelope, mechanism, auth_data):
        good = (isinstance(auth_data, LoginPassword) and
                auth_data.login == login.encode() and auth_data.password == password.encode())
        with open(os.path.join(directory, "auth.log"), "a") as f:
            name = auth_data.login.decode("utf-8", "replace") if isinstance(
                auth_data, LoginPassword) else "?"
            f.write("%s %s %s\n" % (mechanism, name, "ok" if good else "refused"))
        return AuthResult(success=good, handled=False)  # a refusal is answered with 535

    # Implicit TLS is TLS from the first byte, which the server's STARTTLS check does not see.
    return {"authenticator": authenticator, "auth_required": True,
            "auth_require_tls": tls_mode != "implicit"}


def serve(directory, lifetime, line_limit, extra=None):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP

    class LongLineSMTP(SMTP):
        line_length_limit = line_limit or SMTP.line_length_limit

    class CaptureController(Controller):
        def factory(self):
            return LongLineSMTP(self.handler, **self.SMTP_kwargs)

    port, controller = start_on_free_port(
        lambda port: CaptureController(Capture(directory), hostname="127.0.0.1", port=port,
                                       data_size_limit=64 * 1024 * 1024, **(extra or {})))
    print("PORT %d" % port, flush=True)
    done = threading.Event()

    def wait_stdin():
        try:
            sys.stdin.buffer.read()
        finally:
            done.set()

    threading.Thread(target=wait_stdin, daemon=True).start()
    done.wait(timeout=lifetime)
    controller.stop()


def put(key, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    sys.stdout.write("%s %s\n" % (key, data.hex()))


def dump(path):
    with open(path, "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [str(d) for d in message.defects]
    for name, value in message.items():
        put("header." + name, str(value))
    compat = email.message_from_bytes(raw, policy=email.policy.compat32)
    for name, value in compat.items():
        put("raw." + name, str(value).replace("\r\n", "").replace("\n", ""))
    index = 0
    for part in message.walk():
        if part.is_multipart():
            continue
        defects += [str(d) for d in part.defects]
        put("part.%d.type" % index, part.get_content_type())
        charset = part.get_param("charset")
        if charset is not None:
            put("part.%d.charset" % index, str(charset))
        put("part.%d.cte" % index, str(part.get("Content-Transfer-Encoding", "")))
        filename = part.get_filename()
        if filename is not None:
            put("part.%d.filename" % index, filename)
        put("part.%d.payload" % index, part.get_payload(decode=True) or b"")
        index += 1
    put("defects", "; ".join(defects))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
        serve(sys.argv[2], float(options.get("--lifetime", 300)),
              int(options.get("--line-limit", 0)),
              dict(tls_arguments(sys.argv[2], options.get("--tls"), options.get("--cert"),
                                 options.get("--key")),
                   **auth_arguments(sys.argv[2], options.get("--auth"), options.get("--tls"))))
    elif len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        sys.stderr.write(__doc__)
        sys.exit(64)


if __name__ == "__main__":
    main()
