#!/usr/bin/env python3
"""The wall test's fleet, as a table of screens, one a line:

    instance|ring|site|version|state|behind

state is lit, dark or silent, version "-" for none (a silent screen sends
none), behind is 1 or 0: what the wall must show for it.

  wall_fleet.py small            the test's fleet, with its dark, silent and
                                 behind screens
  wall_fleet.py synthetic N      N screens, a few of them dark and silent
  wall_fleet.py inventory TABLE  its inventory, for quorvella-fleet inventory
  wall_fleet.py series TABLE     what its screens and the repository would
                                 have sent, as one exposition for a static
                                 exporter that Prometheus scrapes with
                                 honor_labels, as pushed screens' series
                                 arrive: up and the process groups of job
                                 quorvella-screens, ring-versions.prom's
                                 series of job quorvella-repository
  wall_fleet.py check DOM TABLE [NEWEST [STATE]]
                                 what the wall's DOM shows against the table,
                                 whose newest version is NEWEST (default the
                                 tables' own), the page in STATE (default ok;
                                 error for what it keeps showing while
                                 Prometheus does not answer); prints each difference and
                                 exits 1, prints nothing when none; a page
                                 it cannot read is a difference too
  wall_fleet.py greens PNG       how many pixels of a screenshot are green
"""
import html.parser
import struct
import sys
import zlib

# Debian's order of the versions the tables use; each ring's target.
VERSIONS = ["1.8.2-1", "1.9.0-1", "1.10.0-1"]
TARGETS = {"canary": "1.10.0-1", "stable": "1.9.0-1"}
# 1.10.0-1 is newer than 1.9.0-1 although it sorts before it as text.
NEWEST = "1.10.0-1"


def small():
    sites = ["lyon-part-dieu", "nantes", "shop-17", "lille"]
    rows = []
    for i in range(1, 25):
        ring = "canary" if i <= 6 else "stable"
        version = TARGETS[ring]
        behind = 0
        state = "lit"
        if i in (3, 11):
            state = "dark"
        if i in (5, 17, 20):
            state = "silent"
        if i == 4:  # canary, not upgraded yet
            version, behind = "1.9.0-1", 1
        if i in (8, 11):  # stable, one release back; 11 is dark too
            version, behind = "1.8.2-1", 1
        if i == 9:  # stable, ahead of its ring: not behind
            version = "1.10.0-1"
        if state == "silent":
            version = "-"
        # Pulled screens are host:port, mostly on the exporter's port;
        # a pushed one is its name alone.
        instance = {23: "screen-23.shop.example:9300", 24: "kiosk-lobby"}.get(
            i, f"screen-{i:02d}.shop.example:9256")
        rows.append((instance, ring, sites[i % len(sites)], version, state, behind))
    return rows


def synthetic(n):
    rows = []
    for i in range(1, n + 1):
        ring = "canary" if i % 10 == 0 else "stable"
        state = "dark" if i % 97 == 0 else "silent" if i % 113 == 0 else "lit"
        version, behind = TARGETS[ring], 0
        if i % 7 == 0:
            version, behind = "1.8.2-1", 1
        if state == "silent":
            version, behind = "-", 0
        rows.append((f"s{i:05d}.site{i % 250:03d}.example:9256", ring, f"site-{i % 250:03d}",
                     version, state, behind))
    return rows


def write_table(rows):
    for row in rows:
        print("|".join(str(field) for field in row))


def read_table(path):
    rows = []
    with open(path) as f:
        for line in f:
            instance, ring, site, version, state, behind = line.rstrip("\n").split("|")
            rows.append((instance, ring, site, version, state, int(behind)))
    return rows


def inventory(rows):
    for instance, ring, site, *_ in rows:
        print(f"{instance} {ring} 12 {site}{'' if ':' in instance else ' push'}")


def series(rows):
    out = []
    for ring, version in TARGETS.items():
        out.append(f'quorvella_ring_version_info{{job="quorvella-repository",ring="{ring}",version="{version}"}} 1')
    for rank, version in enumerate(VERSIONS, 1):
        out.append(f'quorvella_version_rank{{job="quorvella-repository",version="{version}"}} {rank}')
    for n, (instance, _, _, version, state, _) in enumerate(rows):
        screen = f'job="quorvella-screens",instance="{instance}"'
        if state == "silent":
            # Some unreachable as Prometheus finds a pulled screen, the
            # others sending nothing at all, as a pushed one.
            if n % 2 == 0:
                out.append(f"up{{{screen}}} 0")
            continue
        out.append(f"up{{{screen}}} 1")
        out.append(f'namedprocess_namegroup_num_procs{{{screen},groupname="quorvellaplayer"}} '
                   f'{0 if state == "dark" else 1}')
        out.append(f'namedprocess_namegroup_num_procs{{{screen},groupname="quorvellaagent {version}"}} 1')
    print("\n".join(out))


def number(text):
    """A count as the page shows it: an int, or the text itself when it is
    none ("undefined", "NaN", nothing), for the check to report."""
    text = (text or "").strip()
    return int(text) if text.isdigit() else text


class Wall(html.parser.HTMLParser):
    """The figures of the wall's DOM: tiles, counts, rollout, status."""

    def __init__(self):
        super().__init__()
        self.tiles = {}
        self.counts = {}
        self.progress = {}
        self.status = None
        self.body = None
        self.ring = None
        self.count = None
        self.newest = None
        self.in_newest = False
        self.tile = None
        self.tile_text = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "body":
            self.body = a.get("data-state")
        if a.get("id") == "status":
            self.status = a.get("data-state")
        if tag == "tr" and "data-ring" in a:
            self.ring = a["data-ring"]
        if tag == "td" and "data-count" in a:
            self.count = (self.ring, a["data-count"])
        if tag == "li" and "data-instance" in a:
            self.tile = a["data-instance"]
            self.tiles[self.tile] = (a.get("data-state"), a.get("data-behind"))
            self.tile_text[self.tile] = ""
        if "progress" in a.get("class", "").split():
            self.progress[a.get("data-ring")] = (number(a.get("data-on")), number(a.get("data-of")))
        if a.get("id") == "newest":
            self.in_newest = True
            self.newest = ""

    def handle_endtag(self, tag):
        if tag == "li":
            self.tile = None
        if tag == "span":
            self.in_newest = False

    def handle_data(self, data):
        if self.count:
            self.counts[self.count] = number(data)
            self.count = None
        if self.tile:
            self.tile_text[self.tile] += data + "\n"
        if self.in_newest:
            self.newest += data


def check(dom_path, rows, newest=NEWEST, page_state="ok"):
    wall = Wall()
    with open(dom_path) as f:
        wall.feed(f.read())
    problems = []

    def expect(what, want, got):
        if want != got:
            problems.append(f"{what}: expected {want!r}, got {got!r}")

    expect("the page's state", page_state, wall.body)
    expect("the status line's state", page_state, wall.status)
    for state in ("dark", "silent", "lit"):
        want = sorted(r[0] for r in rows if r[4] == state)
        got = sorted(i for i, (s, _) in wall.tiles.items() if s == state)
        expect(f"{state} screens", want, got)
    expect("behind screens", sorted(r[0] for r in rows if r[5]),
           sorted(i for i, (_, b) in wall.tiles.items() if b == "1"))
    expect("the screens shown", sorted(r[0] for r in rows), sorted(wall.tiles))

    rings = sorted({r[1] for r in rows})
    for ring in rings + [""]:
        mine = [r for r in rows if r[1] == ring or ring == ""]
        want = {"screens": len(mine), "behind": sum(r[5] for r in mine)}
        for state in ("lit", "dark", "silent"):
            want[state] = sum(1 for r in mine if r[4] == state)
        got = {k: wall.counts.get((ring, k)) for k in want}
        expect(f"counts of ring {ring or 'all'}", want, got)
    expect("the newest version", newest, wall.newest)
    for ring in rings:
        mine = [r for r in rows if r[1] == ring]
        expect(f"rollout of ring {ring}", (sum(1 for r in mine if r[3] == newest), len(mine)),
               wall.progress.get(ring))
    # Each tile names its screen, its site and its version, and says its
    # state in words as well as in colour.
    for instance, _, site, version, state, behind in rows:
        text = wall.tile_text.get(instance, "").split("\n")
        name = instance[:-len(":9256")] if instance.endswith(":9256") else instance
        for want in (name, site, state, "no version" if version == "-" else version):
            if want not in text:
                problems.append(f"tile {instance} does not say {want!r}: {text}")
        if ("behind" in text) != bool(behind):
            problems.append(f"tile {instance}: 'behind' shown is {'behind' in text}, expected {bool(behind)}")
    return problems


def png_pixels(path):
    """The rows of an 8-bit, non-interlaced RGB or RGBA PNG (as Chromium
    writes its screenshots), each a bytes of 3 or 4 per pixel, and that
    number."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for x in range(bpp, stride):
                row[x] = (row[x] + row[x - bpp]) & 255
        elif kind == 2:
            for x in range(stride):
                row[x] = (row[x] + previous[x]) & 255
        elif kind == 3:
            for x in range(stride):
                left = row[x - bpp] if x >= bpp else 0
                row[x] = (row[x] + ((left + previous[x]) >> 1)) & 255
        elif kind == 4:
            for x in range(stride):
                a = row[x - bpp] if x >= bpp else 0
                b = previous[x]
                c = previous[x - bpp] if x >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        previous = row
    return rows, bpp


def greens(path):
    """Pixels plainly green: green well above both red and blue."""
    rows, bpp = png_pixels(path)
    count = 0
    for row in rows:
        for x in range(0, len(row), bpp):
            r, g, b = row[x], row[x + 1], row[x + 2]
            if g >= 80 and g > r + 40 and g > b + 30:
                count += 1
    return count


def main():
    command = sys.argv[1]
    if command == "small":
        write_table(small())
    elif command == "synthetic":
        write_table(synthetic(int(sys.argv[2])))
    elif command == "inventory":
        inventory(read_table(sys.argv[2]))
    elif command == "series":
        series(read_table(sys.argv[2]))
    elif command == "greens":
        print(greens(sys.argv[2]))
    elif command == "check":
        # Whatever stops the check is a difference, said in one line: a
        # check that printed nothing would read as a wall that matched.
        try:
            problems = check(sys.argv[2], read_table(sys.argv[3]), *sys.argv[4:6])
        except Exception as e:  # noqa: BLE001
            problems = [f"the wall could not be checked: {type(e).__name__}: {e}"]
        if problems:
            print("\n".join(problems))
            sys.exit(1)
    else:
        sys.exit(f"wall_fleet: unknown command {command}")


if __name__ == "__main__":
    main()
