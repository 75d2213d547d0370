#!/usr/bin/env python3
"""Groups the allocation stacks that e2e_alloc_count.cpp recorded for one
process (HALVEX_ALLOC_TRACE) by their call stack, names the frames with
llvm-symbolizer and prints the stacks, most frequent first, with how many
allocations each made per second of the recording.

  alloc_stacks.py DIR/PID [--top N] [--depth N] [--from S] [--to S] [--ours]

--from and --to keep the records of that window, in seconds since the first.
--ours groups by the stack from the first frame outside the system's
libraries (/usr/lib, /lib) on: by our code that asked, whatever the library
did below it.
"""
import argparse
import bisect
import collections
import struct
import subprocess

RECORD = struct.Struct("<QII16s30Q")  # StackRecord_t


def read_maps(path):
    """The union of the copies of the process's mappings (one a second)."""
    maps = set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 6 or not fields[5].startswith("/"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            maps.add((start, end, int(fields[2], 16), fields[5]))
    return sorted(maps)


def locate(maps, starts, address):
    i = bisect.bisect_right(starts, address) - 1
    if i < 0 or address >= maps[i][1]:
        return None
    start, _, offset, path = maps[i]
    return path, address - start + offset  # a file offset: the vaddr for the usual layouts


def symbolize(locations):
    names = {}
    if not locations:
        return names
    query = "".join(f"{path} 0x{offset - 1:x}\n" for path, offset in locations)
    out = subprocess.run(["llvm-symbolizer", "--demangle", "--functions=linkage", "--no-inlines"],
                         input=query, capture_output=True, text=True).stdout
    blocks = out.strip("\n").split("\n\n")
    for location, block in zip(locations, blocks):
        lines = block.split("\n")
        function = lines[0] if lines else "??"
        names[location] = function if function != "??" else f"{location[0].split('/')[-1]}+0x{location[1]:x}"
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("prefix", help="DIR/PID of the .stacks and .maps files")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--depth", type=int, default=12)
    parser.add_argument("--from", dest="start", type=float, default=0.0)
    parser.add_argument("--to", dest="stop", type=float, default=float("inf"))
    parser.add_argument("--ours", action="store_true")
    args = parser.parse_args()
    maps = read_maps(args.prefix + ".maps")
    starts = [m[0] for m in maps]
    stacks = collections.Counter()
    threads = {}
    with open(args.prefix + ".stacks", "rb") as f:
        data = f.read()
    origin = RECORD.unpack_from(data, 0)[0] if len(data) >= RECORD.size else 0
    first = last = None
    for i in range(0, len(data) - RECORD.size + 1, RECORD.size):
        nanos, _, depth, name, *frames = RECORD.unpack_from(data, i)
        if not args.start <= (nanos - origin) / 1e9 <= args.stop:
            continue
        first = nanos if first is None else first
        last = nanos
        located = [locate(maps, starts, a) for a in frames[:depth]]
        # The counter's own frames and the allocator's entry points say nothing.
        located = [l for l in located if l and "alloc_count" not in l[0] and "/libc.so" not in l[0]]
        if args.ours:
            system = ("/usr/lib", "/lib/")
            first_ours = next((i for i, l in enumerate(located) if not l[0].startswith(system)), 0)
            located = located[first_ours:]
        key = tuple(located[:args.depth])
        stacks[key] += 1
        threads.setdefault(key, collections.Counter())[name.rstrip(b"\0").decode(errors="replace")] += 1
    seconds = max((last - first) / 1e9, 1e-9) if first is not None else 1.0
    total = sum(stacks.values())
    print(f"{total} allocations over {seconds:.1f} s ({total / seconds:.1f}/s) in {len(stacks)} stacks")
    top = stacks.most_common(args.top)
    names = symbolize(sorted({l for key, _ in top for l in key}))
    for key, count in top:
        thread = ", ".join(f"{n} {c}" for n, c in threads[key].most_common(3))
        print(f"\n{count} ({count / seconds:.2f}/s) on {thread}")
        for location in key:
            print(f"    {names.get(location, '?')[:160]}")


if __name__ == "__main__":
    main()
