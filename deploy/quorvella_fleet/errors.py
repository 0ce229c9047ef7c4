"""The one exception a refusal raises: caught once, at the top, where it
becomes one line on stderr and exit status 1."""


class Refusal(Exception):
    """A command that will not, or cannot, do what it was asked; its text
    is one line saying what was wrong and what to do."""

    def __init__(self, message: str) -> None:
        # A line break would let a refusal spill over the one line
        # operators and scripts read.
        super().__init__(" ".join(message.split("\n")))
