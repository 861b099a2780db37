#!/usr/bin/env python3
"""System calls per call, from `perf script -F comm,event,ip,sym --no-inline`
of syscall tracepoints recorded with call graphs.

    syscalls.py perf.txt [CALLS]

CALLS is how many calls the recording covered. Without it they are counted
from the request log: every call writes two lines at debug level ("Plugin
Request Started" and "Completed"), which the load generator's plugin logs.
(The scenario's rate is no guide: recording slows the plugin down.)

Prints the system calls per call by thread and kind, then by the first
three frames of our code or the library that made them (libc's wrappers
and lock internals skipped).
"""
import collections
import re
import sys

SKIP = re.compile(r"^(syscall|__libc_|__GI_|__poll|__ppoll|ppoll|__futex|futex_|epoll_wait|"
                  r"__recv|__read|__send|__write|eventfd_|__pthread|___pthread|pthread_|"
                  r"__lll|lll_|std::condition_variable|std::mutex)")


def main():
    by_kind, by_site = collections.Counter(), collections.Counter()
    kind, frames = None, []

    def flush():
        if kind is None:
            return
        ours = [f for f in frames if not SKIP.match(f)]
        by_kind[kind] += 1
        by_site[kind + "  " + " < ".join(ours[:3])] += 1

    for line in open(sys.argv[1], errors="replace"):
        line = line.rstrip("\n")
        if not line.strip():
            flush()
            kind, frames = None, []
        elif not line[0].isspace():
            flush()
            frames = []
            m = re.search(r"sys_enter_(\w+)", line)
            kind = line.split()[0] + ":" + (m.group(1) if m else "?")
        else:
            parts = line.strip().split(None, 1)
            if len(parts) > 1:
                sym = re.sub(r"\+0x[0-9a-f]+$", "", parts[1])
                frames.append(re.sub(r"\(.*", "", sym)[:90])
    flush()
    if len(sys.argv) > 2:
        calls = float(sys.argv[2])
    else:
        logged = sum(n for k, n in by_site.items() if ":write" in k and "Logger::Log" in k)
        calls = max(logged / 2.0, 1.0)
    print(f"system calls per call ({calls:.0f} calls): {sum(by_kind.values()) / calls:.1f}")
    for k, n in by_kind.most_common():
        if n / calls >= 0.01:
            print(f"  {n / calls:6.2f}  {k}")
    print("by where they come from:")
    for k, n in by_site.most_common(30):
        if n / calls >= 0.05:
            print(f"  {n / calls:6.2f}  {k}")


if __name__ == "__main__":
    main()
