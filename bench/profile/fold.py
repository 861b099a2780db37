#!/usr/bin/env python3
"""Where the plugin's CPU goes, from `perf script -F tid,ip,sym,dso --no-inline`.

Prints the share of samples by thread role (our workers, gRPC's callback
threads, gRPC's executor), the inclusive share of the frames a resource call
passes through, and the share spent in futex wake-ups and scheduling.
Extra frame names to look for may follow the file name.
"""
import collections
import re
import sys

FRAMES = [
    "ResourceCall::Serve", "ResourceCall::Flush", "TakeCallResourceRequest", "BuildRequest",
    "App::handleQuery", "getValidToken", "CurlClient::Send", "Transfer::Start", "Transfer::Read",
    "curl_multi_perform", "curl_multi_poll", "curl_multi_socket_action", "HandlePool::Checkout",
    "Logger::", "EventLoop::", "epoll_ctl",
    "MetricsMiddleware", "TracingMiddleware", "ServerCallbackCall::ScheduleOnDone",
]


def read_stacks(path):
    """Stacks as lists of frames, innermost first; the thread's name (perf's
    comm, when the script printed it) comes first, as "comm:<name>"."""
    stacks, cur = [], None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if not line.strip():
            if cur:
                stacks.append(cur)
            cur = None
        elif not line[0].isspace():
            head = line.split()
            cur = ["comm:" + head[0]] if len(head) > 1 else []
        elif cur is not None:
            parts = line.strip().split(" ", 1)
            cur.append(re.sub(r" \([^()]*\)$", "", parts[1] if len(parts) > 1 else "?"))
    if cur:
        stacks.append(cur)
    return stacks


def role(frames):
    text = " ".join(frames)
    on_event_thread = "comm:sdk-events" in text or "EventLoop::Impl::Run" in text
    if on_event_thread:
        return "event thread (exchanges, the calls' second half)"
    if "sdk::async::" in text or "fiber_entry" in text:
        # A call on a fiber, started on the thread gRPC called us on.
        return "fiber on gRPC's callback thread (the calls' first half)"
    if "WorkerPool::" in text:
        return "worker (our pool)"
    if "Executor::" in text:
        return "gRPC executor"
    if "CallbackAlternativeCQ" in text:
        return "gRPC callback threads"
    if "sdk::" in text:
        # A stack deeper than perf copied: its thread frames are cut off.
        return "worker (our pool), stack cut short"
    return "other"


def main():
    stacks = read_stacks(sys.argv[1])
    total = len(stacks) or 1
    pct = lambda n: f"{100.0 * n / total:5.1f}%"
    print(f"samples: {len(stacks)}\nby thread role:")
    for name, n in collections.Counter(role(f) for f in stacks).most_common():
        print(f"  {pct(n)}  {name}")
    print("inclusive:")
    for name in FRAMES + sys.argv[2:]:
        n = sum(1 for f in stacks if any(name in x for x in f))
        if n:
            print(f"  {pct(n)}  {name}")
    futex = sum(1 for f in stacks if any("futex" in x for x in f[:40]))
    sched = sum(1 for f in stacks
                if not any("futex" in x for x in f[:40]) and any("schedule" in x for x in f[:40]))
    print(f"kernel:\n  {pct(futex)}  futex wake/wait\n  {pct(sched)}  other scheduling")


if __name__ == "__main__":
    main()
