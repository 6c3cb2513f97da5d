"""The CPU ceiling of a transfer on this machine, shared by the transfer benchmarks.

On loopback every process of a transfer (the server, the helper, its client, or the
peer program) and the kernel's network work share the same cores. What one byte costs
all of them together, read from the machine's own busy time, bounds the speed: no
pipeline can move bytes faster than the cores can pay for them. A transfer's share of
its ceiling tells how much of the machine it left idle; the CPU per byte of the rest
(the server and the kernel) tells what the helper's side may cost for a goal.
"""

import os
import resource

MiB = 1024 * 1024


def children_cpu():
    """CPU seconds of this process's children that have ended (the peer programs)."""
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def rest_per_byte(step, size):
    """CPU per byte of everything but the helper and its client during one of
    extension_client's steps: the server and the kernel."""
    rest = step["machine_cpu"] - step["helper_cpu"] - step["client_cpu"]
    return max(rest, 0.0) * 1e9 / size


def machine_busy():
    """Seconds of CPU the machine has spent on anything but idling (all cores), as the
    kernel counts them; time stolen by the hypervisor is not ours and is left out."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq = fields[:7]
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def with_machine_cpu(run):
    """Runs `run` and returns its result with the machine's CPU seconds meanwhile."""
    before = machine_busy()
    out = run()
    return out, machine_busy() - before


def ceiling(size, seconds, machine, own, goal_seconds):
    """(share, detail) for a transfer of `size` bytes that took `seconds` while the
    machine spent `machine` CPU seconds, `own` of them in the helper and its client;
    `goal_seconds` is the time that would meet the goal."""
    cores = len(os.sched_getaffinity(0))

    def ns(cpu):
        return cpu * 1e9 / size

    rest = max(ns(machine) - ns(own), 0.0)
    top = cores / (rest + ns(own)) * 1e9 / MiB
    needed = cores * goal_seconds / size * 1e9 - rest
    return (size / MiB / seconds / top,
            f"ceiling {top:.0f} MiB/s = {cores} cores / (server and kernel {rest:.2f} + helper and"
            f" client {ns(own):.2f} ns/B); the goal within it needs helper and client at"
            f" <= {needed:.2f} ns/B")
