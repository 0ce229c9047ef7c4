"""The one exception a refusal raises: caught once, at the top, where it
becomes one line on stderr and exit status 1."""


class Refusal(Exception):
    """A command that will not, or cannot, do what it was asked; its text
    is one line saying what was wrong and what to do."""

    def __init__(self, message: str) -> None:
        # A line break would let a refusal spill over the one line
        # operators and scripts read.
        super().__init__(" ".join(message.split("\n")))


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP, raised where the run stood. A
    BaseException, as KeyboardInterrupt is, so that no handler of
    ordinary errors takes it for one. OUTCOME says what the run leaves:
    set where it is known (a change's swap, a file's rename), on the way
    up."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum
        self.outcome = ""
