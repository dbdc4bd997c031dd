"""Sample module for symbol extraction tests."""
import functools

RETRY_LIMIT = 3
settings = {"debug": False}
X1 = 1
__all__ = ["Client"]


def retry(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


class Client:
    timeout = 30

    def __init__(self, host):
        self.host = host
        self.session = make_session(host)

    @retry
    def fetch(self, path):
        handler = lambda r: self.decode(r)
        def inner():
            return self.session.get(path)
        return handler(inner())

    class Config:
        def load(self):
            return open("cfg").read()


print(Client("h").fetch("/"))
