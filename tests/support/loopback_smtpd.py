"""aiosmtpd in the test's own process, on 127.0.0.1 at a free port, keeping what it accepts:

    with LoopbackSmtpd() as server:
        ... send to 127.0.0.1:server.port ...
    server.messages  # [(mail_from, [rcpt_to, ...], data bytes as received)]
"""
import errno
import socket

PORT_ATTEMPTS = 10


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_on_free_port(make_controller):
    """Starts make_controller(port) on a free loopback port; returns (port, controller).

    A port is only free when it was looked up: another process may bind it before the server
    does. Such a start is tried again on a new port, a bounded number of times."""
    for attempt in range(PORT_ATTEMPTS):
        port = free_port()
        controller = make_controller(port)
        try:
            controller.start()
            return port, controller
        except OSError as error:
            if error.errno != errno.EADDRINUSE or attempt + 1 == PORT_ATTEMPTS:
                raise


class LoopbackSmtpd:
    """server_options go to aiosmtpd's server as they are (tls_context, require_starttls)."""

    def __init__(self, data_size_limit=None, **server_options):
        self.data_size_limit = data_size_limit
        self.server_options = server_options
        self.messages = []

    def __enter__(self):
        from aiosmtpd.controller import Controller
        outer = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                       envelope.original_content or envelope.content))
                return "250 OK"

        options = dict(self.server_options)
        if self.data_size_limit is not None:
            options["data_size_limit"] = self.data_size_limit
        self.port, self.controller = start_on_free_port(
            lambda port: Controller(Handler(), hostname="127.0.0.1", port=port, **options))
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    @property
    def recipients(self):
        return [rcpt for _, rcpt, _ in self.messages]
