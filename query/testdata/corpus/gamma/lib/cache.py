"""A bounded cache that empties itself when full."""

from collections import OrderedDict


class BoundedCache:
    def __init__(self, capacity=512):
        self.capacity = capacity
        self.items = {}

    def get(self, key, default=None):
        return self.items.get(key, default)

    def put(self, key, value):
        if len(self.items) >= self.capacity:
            self.items.clear()
        self.items[key] = value

    def __len__(self):
        return len(self.items)


class LruCache(OrderedDict):
    def __init__(self, capacity=128):
        super().__init__()
        self.capacity = capacity

    def put(self, key, value):
        self[key] = value
        self.move_to_end(key)
        if len(self) > self.capacity:
            self.popitem(last=False)  # TODO: count evictions
