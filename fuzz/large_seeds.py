#!/usr/bin/env python3
"""Makes seeds near a fuzz target's largest input from its small committed ones.

    fuzz/large_seeds.py <seed folder> <output folder> <max_len>

libFuzzer seldom grows an input by itself from a few hundred bytes to tens of kilobytes, so
deep nesting, long lists and long recordings are reached through these: each seed is widened
to just under max_len while staying a valid record where it was one.
  .json  the longest array repeated (a settings file with many macros, many steps ...), or
         long texts when it has none; plus deep nesting and an object with many keys
  .wav   the samples repeated, the header's sizes fitting
  other  the bytes repeated (a stream of packets stays one)
Kept out of the repository: scripts/fuzz runs it into build/fuzz/seeds/<target>/.
"""

import json
import struct
import sys
from pathlib import Path


def dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def arrays(value, path=()):
    if isinstance(value, list):
        yield path
        for i, item in enumerate(value):
            yield from arrays(item, path + (i,))
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from arrays(item, path + (key,))


def at(value, path):
    for step in path:
        value = value[step]
    return value


def widened_json(value, limit):
    """The record with its longest non-empty array grown until the text nears `limit`."""
    candidates = [p for p in arrays(value) if at(value, p)]
    if not candidates:
        if isinstance(value, dict):
            for key, item in value.items():
                if isinstance(item, str):
                    value[key] = item + "长" * max(0, (limit - len(dump(value))) // 3 - 8)
                    return dump(value)
        return None
    path = max(candidates, key=lambda p: len(dump(at(value, p))))
    target = at(value, path)
    pattern = list(target)
    # Each item added to a non-empty array lengthens the text by its own text and a comma, so
    # the counts are computed rather than found by dumping the record again and again.
    size = len(dump(value))
    per_pattern = sum(len(dump(item)) + 1 for item in pattern)
    per_first = len(dump(pattern[0])) + 1
    repeats = max(0, (limit - size) // per_pattern)
    size += repeats * per_pattern
    firsts = max(0, (limit - size) // per_first)
    target.extend(pattern * repeats + [pattern[0]] * firsts)
    return dump(value)


def widened_wav(data, limit):
    if len(data) < 44 or data[:4] != b"RIFF" or data[36:40] != b"data":
        return None
    samples = data[44:] or b"\0\0"
    body = bytearray()
    while len(body) + len(samples) <= limit - 44:
        body += samples
    body = bytes(body[: (len(body) // 2) * 2])
    header = bytearray(data[:44])
    struct.pack_into("<I", header, 4, 36 + len(body))
    struct.pack_into("<I", header, 40, len(body))
    return bytes(header) + body


def repeated(data, limit):
    if not data:
        return None
    return data * max(1, limit // len(data))


def main():
    source, out, limit = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
    out.mkdir(parents=True, exist_ok=True)
    limit -= 16  # room for a mutation that adds a little
    any_json = False
    for seed in sorted(source.iterdir()):
        data = seed.read_bytes()
        made = None
        if seed.suffix == ".json":
            any_json = True
            try:
                made = widened_json(json.loads(data), limit)
            except ValueError:
                made = None
        elif seed.suffix == ".wav":
            made = widened_wav(data, limit)
        else:
            made = repeated(data, limit)
        if made and len(made) <= limit + 16:
            (out / ("large-" + seed.name)).write_bytes(made)
    if any_json:
        depth = limit // 2
        (out / "deep-arrays.json").write_bytes(b"[" * depth + b"]" * depth)
        depth = limit // 6
        (out / "deep-objects.json").write_bytes(b'{"a":' * depth + b"1" + b"}" * depth)
        keys, n, total = [], 0, 0
        while total + 8 * len(keys) < limit - 64:
            keys.append("k%d" % n)
            total += len(keys[-1])
            n += 1
        (out / "many-keys.json").write_bytes(dump({k: n for n, k in enumerate(keys)}))


if __name__ == "__main__":
    main()
