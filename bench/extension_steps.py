"""What the transfer benchmarks share: driving the helper through bench/extension_client
(which plays the extension: it tops up credit per event, decodes every chunk and checks
the digest), the test files it moves, and the figures they print.

Each step's result is the JSON line extension_client prints for it: "step", "seconds",
"helper_cpu", "helper_threads_cpu" (the threads still running, busiest first),
"helper_ended_threads_cpu", "client_cpu", "machine_cpu" and what the step adds.
"""

import json
import os
import subprocess

from helperclient import helper_binary

MiB = 1024 * 1024
rows = []


def report(name, figure, goal, detail):
    """Prints one figure now and keeps it for the table at the end."""
    rows.append((name, figure, goal, detail))
    print(f"  {name}: {figure:.2f} ({detail}; goal {goal})", flush=True)


def print_table():
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    print("\n| benchmark | figure | goal | detail |\n|---|---|---|---|")
    for name, figure, goal, detail in rows:
        print(f"| {name} | {figure:.2f} | {goal} | {detail} |")


def client_binary():
    """The extension's stand-in, built beside the helper."""
    return os.environ.get("EXTENSION_CLIENT",
                          os.path.join(os.path.dirname(helper_binary()), "extension_client"))


def run_steps(open_args, *steps):
    """Starts a helper, opens one session with `open_args` (the open request's fields)
    and runs the steps of bench/extension_client.cc; returns one result per step."""
    out = subprocess.run([client_binary(), helper_binary(), json.dumps(open_args), *steps],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def best(results, step):
    """The fastest of the results of `step`."""
    return min((r for r in results if r["step"] == step), key=lambda r: r["seconds"])


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n
    return path


def file_digest(path):
    """The digest that the client's download steps check."""
    return subprocess.run([client_binary(), "digest", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def ns_per_byte(seconds, size):
    return seconds * 1e9 / size


def cpu_detail(r, size):
    """The CPU each byte cost: the helper, its threads that still run (busiest first),
    the request threads that ended with their requests, and the client."""
    threads = "/".join(f"{ns_per_byte(t, size):.2f}" for t in r["helper_threads_cpu"])
    return (f"CPU ns/B: helper {ns_per_byte(r['helper_cpu'], size):.2f} (threads {threads},"
            f" request threads {ns_per_byte(r['helper_ended_threads_cpu'], size):.2f}),"
            f" client {ns_per_byte(r['client_cpu'], size):.2f}")
