# A small stand-in of up2date's configuration module for the tests:
# NetworkConfig over a file of "key=value" lines. A value holding ';' is a
# list of the items between the ';' (empty items dropped), a value of digits
# an integer, anything else a string; save writes the keys back in their
# order, a list as its items each followed by ';'.


def _parse(value):
    if ";" in value:
        return [item for item in value.split(";") if item]
    if value.isdigit():
        return int(value)
    return value


def _render(value):
    if isinstance(value, list):
        return "".join(item + ";" for item in value)
    return str(value)


class NetworkConfig(object):
    def __init__(self):
        self.values = {}
        self.order = []
        self.filename = None

    def load(self, filename):
        self.filename = filename
        with open(filename) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line or line.startswith("#") or "=" not in line:
                    continue
                key, value = line.split("=", 1)
                self[key] = _parse(value)

    def __getitem__(self, key):
        return self.values.get(key)

    def __setitem__(self, key, value):
        if key not in self.values:
            self.order.append(key)
        self.values[key] = value

    def save(self):
        with open(self.filename, "w") as f:
            for key in self.order:
                f.write("%s=%s\n" % (key, _render(self.values[key])))
