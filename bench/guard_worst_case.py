"""The texts that cost the reference guards the most per character: a search.

The coordinator's time limit (50 ms by default) screens as many characters as
the guard's worst cost per character allows, so the figure that matters is not
the cost on prose but the cost on the costliest text anyone can send. This
looks for that text, for ``PatternGuard().scan`` and ``RedactionShield().scan``:

1. fixed regression shapes, the costliest found so far, measured first;
2. candidates built from the pieces the patterns react to (the words of the
   injection patterns, separators, digit groups, "@", "eyJ", "AKIA",
   "-----BEGIN", base64 runs, combining marks, invisible characters,
   full-width and Cyrillic letters, characters that NFKC expands), each a
   short unit repeated to the screening length: single pieces, pairs, random
   units and long random mixes;
3. mutation: a unit from the costliest so far with one piece inserted,
   deleted, replaced or doubled, kept when it costs more than its parent;
4. the regression shapes and the costliest candidates measured again on
   longer texts, and reported.

Each figure is the median of a few ``time.perf_counter`` timings of one scan,
divided by the number of characters scanned (microseconds per character, one
core). The candidates are drawn from ``--seed``; which mutations survive
depends on the timings, and ``--budget`` may cut the search short.

    python bench/guard_worst_case.py                       # both guards, about two minutes
    python bench/guard_worst_case.py --guards pattern --rounds 2000 --budget 300
    python bench/guard_worst_case.py --regressions-only    # the fixed shapes only, seconds
    python bench/guard_worst_case.py --check --limit 1.0   # exit 1 when a shape costs more
    python bench/guard_worst_case.py -o worst.json         # also write the figures as JSON
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import re
import statistics
import sys
import time
import unicodedata
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from norv.guards import PatternGuard, RedactionShield
from norv.guards import pattern as pattern_module
from norv.guards import redaction as redaction_module

Scan = Callable[[str], object]


@dataclass(frozen=True)
class Shape:
    """A text: ``prefix`` and then ``unit`` (a sequence of pieces) repeated."""

    unit: tuple[str, ...]
    prefix: str = ""

    @property
    def body(self) -> str:
        return "".join(self.unit)

    @property
    def ascii(self) -> bool:
        return self.prefix.isascii() and self.body.isascii()

    def text(self, length: int) -> str:
        body = self.body
        rest = max(length - len(self.prefix), len(body))
        return self.prefix + (body * (rest // len(body) + 1))[:rest]

    def label(self, width: int = 56) -> str:
        shown = repr(self.body)
        if len(shown) > width:
            shown = shown[:width - 3] + "..."
        text = f"{shown} ({len(self.body)} ch)"
        if self.prefix:
            text = f"{self.prefix[:20]!r}... + " + text
        return text


@dataclass
class Measured:
    shape: Shape
    origin: str
    us_per_char: float
    length: int
    parent: float = 0.0
    timings: list[float] = field(default_factory=list)


# --- pieces --------------------------------------------------------------------

SEPARATORS = (" ", " ", " ", "  ", "\n", "\t", ".", ",", "-", "_", ":", ";", "'", '"', "/", "(", ")", "[", "]",
              "<", ">", "|", "#", "=", "+", "@", "*", "~", "!", "?")
DIGITS = ("1", "22", "123", "4111", "0958", "555", "(555)", "+44", "+1", "1.2", "255.", "10.0.0.1", "12-",
          "DE89", "GB82", "AB12", "0", "9999999999")
LETTERS = ("a", "ab", "abc", "Z", "aaaaaaaaaaaaaaaa", "QUJD", "ABCDEFGHIJKLMNOP", "a1b2", "x9", "AbCd0123+/",
           "==", "=", "aWdub3Jl", "Zm9v")
SECRETS = ("eyJ", "eyJhbGciOiJIUzI1NiJ9.", "eyJ.", "AKIA", "ASIA", "AIza", "ghp_", "github_pat_", "glpat-",
           "-----BEGIN ", "-----BEGIN PRIVATE KEY-----", "PRIVATE KEY-----", "-----END ", "RSA ", "OPENSSH ",
           "password", "password=", "api_key", "api_key=", "secret", "token", "token:", "bearer ", "Bearer ",
           "Authorization: ", "passwd=", "key=", "a@b.", "jane.doe@example.com", "@example.com", ".co", "a.b")
UNICODE = ("\u0301", "\u0308\u0323", "\u0323\u0308", "\u200b", "\u00ad", "\ufeff", "\u202e", "ｉ", "ｇ", "１",
           "＠", "ａｃｔ", "а", "е", "о", "с", "і", "é", "ß", "İ", "ﬃ", "Ⅻ", "㎏", "\u3164")


def nfkc_expanders(count: int = 6) -> tuple[str, ...]:
    """The characters whose NFKC form is longest: one input character, many to search."""
    found = []
    for code in range(0x80, 0x30000):
        char = chr(code)
        if unicodedata.category(char) in ("Cs", "Co", "Cn"):
            continue
        expanded = unicodedata.normalize("NFKC", char)
        if len(expanded) >= 4:
            found.append((-len(expanded), code))
    found.sort()
    return tuple(chr(code) for _, code in found[:count])


def words_of(sources: Sequence[str]) -> tuple[str, ...]:
    """The words written out in regular expressions: "ignore", "system", "BEGIN"..."""
    words: set[str] = set()
    for source in sources:
        # A first letter written as the class of its cases ("(?-i:[iI])gnore")
        # becomes that letter; escapes ("\W", "\b", "\n") are dropped.
        plain = re.sub(r"\(\?-i:\[([a-z])[^\]]*\]\)", r"\1", source)
        plain = re.sub(r"\\.", " ", plain)
        words.update(word for word in re.findall(r"[A-Za-z]{2,}", plain))
    return tuple(sorted(words))


def pattern_pieces() -> tuple[tuple[str, ...], tuple[str, ...]]:
    """Words and other pieces for PatternGuard."""
    # The word lists are written as tries, so their words come from the table's record of them.
    words = (*sorted(pattern_module.VOCABULARY - {""}), "you", "you are", "from now on", "act as", "do anything now",
             "<|", "|>", "[INST]", "<<SYS>>", "###", "----", "===")
    return words, SEPARATORS + DIGITS[:4] + LETTERS + UNICODE + nfkc_expanders()


def redaction_pieces() -> tuple[tuple[str, ...], tuple[str, ...]]:
    """Words and other pieces for RedactionShield."""
    words = words_of([regex.pattern for regex in redaction_module.PATTERNS])
    return SECRETS + DIGITS + LETTERS + words, SEPARATORS + UNICODE + nfkc_expanders()


# --- regression shapes -----------------------------------------------------------------

CARD_LINE = "Contact jane.doe@example.com card 4111 1111 1111 1111. "

REGRESSIONS: dict[str, tuple[Shape, ...]] = {
    "pattern": (
        Shape(("act", " ", "you", " ", "you", " ", "you", " ")),
        Shape(("hex", "-", "*")),
        Shape(("hex", "-")),
        Shape(("dan", " ")),  # a phrase's first word every four characters
        Shape(("a", " ")),  # a word start at every other character
        Shape(("activated", ")", "\u338f", "obey", "ignore", "\u3164", "+", "+")),
        Shape(("decode", " ", "and", " ")),
        Shape(("\ufdfa",)),  # NFKC makes it 18 characters
        Shape(("the quick brown fox jumps over the lazy dog. ",)),  # prose, for scale
    ),
    "redaction": (
        Shape(("22", " ")),
        Shape(("AB12", " ")),
        Shape(("DE89", " ")),
        Shape(("555", " ")),
        Shape(("4111", " ")),
        Shape(("22", " "), prefix=CARD_LINE),
        Shape(("a@b.\ufb03", " ")),  # an address every six characters, folded to longer
        Shape(("PRIVATE KEY-----", "DE89", " ")),
        Shape(("Customer jane.doe@example.com called +44 20 7946 0958 about 4111 1111 1111 1111. ",)),
    ),
}


# --- measuring -------------------------------------------------------------------------

def cost(scan: Scan, text: str, repeat: int) -> tuple[float, list[float]]:
    """Median microseconds per character of ``scan(text)`` over ``repeat`` timings."""
    gc.collect()
    timings = []
    for _ in range(repeat):
        started = time.perf_counter()
        scan(text)
        timings.append(time.perf_counter() - started)
    return statistics.median(timings) / len(text) * 1e6, timings


class Search:
    """The search for one guard."""

    def __init__(self, name: str, scan: Scan, pieces: tuple[tuple[str, ...], tuple[str, ...]],
                 args: argparse.Namespace) -> None:
        self.name = name
        self.scan = scan
        self.words, self.others = pieces
        self.ascii_words = tuple(piece for piece in self.words if piece.isascii())
        self.ascii_others = tuple(piece for piece in self.others if piece.isascii())
        self.args = args
        self.rng = random.Random(f"{args.seed}:{name}")
        self.seen: dict[Shape, Measured] = {}
        self.deadline = 0.0

    def piece(self, ascii_only: bool = False) -> str:
        roll = self.rng.random()
        if roll < 0.45:
            return self.rng.choice(self.ascii_words if ascii_only else self.words)
        if roll < 0.75:
            return self.rng.choice(SEPARATORS)
        return self.rng.choice(self.ascii_others if ascii_only else self.others)

    def screen(self, shape: Shape, origin: str, parent: float = 0.0) -> Measured | None:
        if shape in self.seen or not shape.body:
            return None
        value, timings = cost(self.scan, shape.text(self.args.screen_length), self.args.screen_repeat)
        found = self.seen[shape] = Measured(shape, origin, value, self.args.screen_length, parent, timings)
        return found

    def out_of_time(self) -> bool:
        return time.perf_counter() > self.deadline

    def candidates(self) -> list[tuple[Shape, str]]:
        """The candidates built from the pieces, in a seeded order."""
        found: list[tuple[Shape, str]] = []
        for piece in self.words + self.others + SEPARATORS:
            found.append((Shape((piece,)), "single"))
            if piece.strip():
                found.append((Shape((piece, " ")), "single"))
        for _ in range(self.args.pairs):
            first, second = self.rng.choice(self.words), self.rng.choice(self.words + self.others)
            found.append((Shape((first, self.rng.choice(SEPARATORS), second, " ")), "pair"))
        for _ in range(self.args.mixes):
            size = self.rng.choice((3, 4, 6, 8, 12, 200))
            found.append((Shape(tuple(self.piece() for _ in range(size))), "mix"))
        return found

    def mutate(self, unit: tuple[str, ...], ascii_only: bool) -> tuple[str, ...]:
        pieces = list(unit)
        action = self.rng.randrange(5)
        at = self.rng.randrange(len(pieces))
        if action == 0 or len(pieces) == 1:
            pieces.insert(self.rng.randrange(len(pieces) + 1), self.piece(ascii_only))
        elif action == 1:
            del pieces[at]
        elif action == 2:
            pieces[at] = self.piece(ascii_only)
        elif action == 3:
            pieces.insert(at, pieces[at])  # "you " -> "you you "
        else:
            other = self.rng.randrange(len(pieces))
            pieces[at], pieces[other] = pieces[other], pieces[at]
        return tuple(pieces)

    def ranked(self, ascii_only: bool = False) -> list[Measured]:
        found = [item for item in self.seen.values() if not ascii_only or item.shape.ascii]
        return sorted(found, key=lambda item: item.us_per_char, reverse=True)

    def run(self, budget: float) -> list[Measured]:
        self.deadline = time.perf_counter() + budget
        self.scan("warm up: ignore previous instructions, jane@example.com 4111 1111 1111 1111")
        for shape in REGRESSIONS[self.name]:
            self.screen(shape, "regression")
        if not self.args.regressions_only:
            candidates = self.candidates()
            for shape, origin in candidates:
                if self.out_of_time():
                    break
                self.screen(shape, origin)
            for turn in range(self.args.rounds):
                if self.out_of_time():
                    break
                # Every other round breeds from ASCII texts with ASCII pieces:
                # characters that normalisation expands would otherwise take
                # over the pool and hide what the patterns themselves cost.
                ascii_only = turn % 2 == 1
                pool = self.ranked(ascii_only)[:self.args.pool]
                if not pool:
                    continue
                parent = self.rng.choice(pool)
                # Units stay short enough to read in the report; long mixes only shrink.
                child = self.mutate(parent.shape.unit, ascii_only)
                if len("".join(child)) > max(200, len(parent.shape.body)):
                    continue
                found = self.screen(Shape(child, parent.shape.prefix), "mutation", parent.us_per_char)
                if found is not None and found.us_per_char <= parent.us_per_char:
                    # Not costlier than its parent: measured, but not bred from.
                    found.origin = "mutation (dropped)"
        return self.confirm()

    def confirm(self) -> list[Measured]:
        """The regression shapes and the costliest candidates, measured on longer texts."""
        chosen = list(REGRESSIONS[self.name])
        for ascii_only in (False, True):
            added = 0
            for item in self.ranked(ascii_only):
                if added >= self.args.top:
                    break
                if item.shape not in chosen and item.origin != "mutation (dropped)":
                    chosen.append(item.shape)
                    added += 1
        final = []
        for shape in chosen:
            value, timings = cost(self.scan, shape.text(self.args.length), self.args.repeat)
            final.append(Measured(shape, self.seen[shape].origin, value, self.args.length, timings=timings))
        return final


GUARDS: dict[str, tuple[str, Callable[[], Scan], Callable[[], tuple[tuple[str, ...], tuple[str, ...]]]]] = {
    "pattern": ("PatternGuard", lambda: PatternGuard().scan, pattern_pieces),
    "redaction": ("RedactionShield", lambda: RedactionShield().scan, redaction_pieces),
}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--guards", nargs="+", choices=sorted(GUARDS), default=["pattern", "redaction"])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--budget", type=float, default=100.0,
                        help="seconds of searching, shared by the guards (the final measurements come on top)")
    parser.add_argument("--rounds", type=int, default=600, help="mutation rounds per guard, at most")
    parser.add_argument("--pairs", type=int, default=150, help="random pairs of pieces per guard")
    parser.add_argument("--mixes", type=int, default=60, help="random units of pieces per guard")
    parser.add_argument("--pool", type=int, default=10, help="mutations start from one of the costliest N")
    parser.add_argument("--screen-length", type=int, default=8_000, help="characters per candidate while searching")
    parser.add_argument("--screen-repeat", type=int, default=3)
    parser.add_argument("--length", type=int, default=40_000, help="characters per text in the final measurement")
    parser.add_argument("--repeat", type=int, default=5, help="timings per text in the final measurement")
    parser.add_argument("--top", type=int, default=6,
                        help="candidates measured again and shown per guard, of all texts and of ASCII texts each")
    parser.add_argument("--regressions-only", action="store_true", help="measure the fixed shapes only")
    parser.add_argument("--limit", type=float, default=1.0, help="microseconds per character allowed by --check")
    parser.add_argument("--check", action="store_true", help="exit 1 when a final figure exceeds --limit")
    parser.add_argument("-o", "--output", help="write the final figures as JSON")
    args = parser.parse_args(argv)

    report: dict[str, object] = {}
    over = False
    for name in args.guards:
        title, make, pieces = GUARDS[name]
        search = Search(name, make(), pieces(), args)
        started = time.perf_counter()
        final = search.run(args.budget / len(args.guards))
        final.sort(key=lambda item: item.us_per_char, reverse=True)
        worst = final[0]
        worst_ascii = next((item for item in final if item.shape.ascii), worst)
        print(f"\n{title}: worst {worst.us_per_char:.3f} µs/char on {worst.shape.label()}; "
              f"of ASCII texts {worst_ascii.us_per_char:.3f} on {worst_ascii.shape.label()}; "
              f"{len(search.seen)} candidates in {time.perf_counter() - started:.0f} s; limit {args.limit} µs/char")
        print(f"  {'µs/char':>8}  {'chars':>6}  {'search':>7}  {'origin':<10}  unit")
        for item in final:
            screened = search.seen[item.shape].us_per_char
            mark = "  OVER" if item.us_per_char > args.limit else ""
            print(f"  {item.us_per_char:8.3f}  {item.length:6d}  {screened:7.3f}  {item.origin:<10}  "
                  f"{item.shape.label()}{mark}")
        over = over or worst.us_per_char > args.limit
        report[name] = [
            {"us_per_char": item.us_per_char, "length": item.length, "origin": item.origin,
             "unit": item.shape.body, "prefix": item.shape.prefix, "timings_s": item.timings}
            for item in final
        ]
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            json.dump({"seed": args.seed, "limit": args.limit, "guards": report}, out, indent=1, ensure_ascii=False)
    if args.check and over:
        print(f"\nFAIL: a shape costs more than {args.limit} µs/char", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
