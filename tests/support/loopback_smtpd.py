"""aiosmtpd in the test's own process, on 127.0.0.1 at a free port, keeping what it accepts:

    with LoopbackSmtpd() as server:
        ... send to 127.0.0.1:server.port ...
    server.messages  # [(mail_from, [rcpt_to, ...], data bytes as received)]
"""
import socket


class LoopbackSmtpd:
    def __init__(self, data_size_limit=None):
        self.data_size_limit = data_size_limit
        self.messages = []

    def __enter__(self):
        from aiosmtpd.controller import Controller
        outer = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                       envelope.original_content or envelope.content))
                return "250 OK"

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        options = {} if self.data_size_limit is None else {"data_size_limit": self.data_size_limit}
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port, **options)
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    @property
    def recipients(self):
        return [rcpt for _, rcpt, _ in self.messages]
