#!/usr/bin/env python3
"""Load run of ravo-service over loopback (not a test: run it by hand).

Starts the real program on an ephemeral port with 4 workers and checks:
  1. 32 concurrent submissions (valid and invalid graphs) from parallel
     clients get distinct, consecutive job ids;
  2. every job_state.json that a concurrent poller reads is whole JSON;
  3. metrics.jsonl holds one whole JSON line per job, never interleaved;
  4. 32 plate jobs finish in less than 1.5 x (32 x one job's time / min(4, cores)).

Usage: job_load.py <ravo-service> <repository root>
Exit code 0 when every check holds, 1 otherwise. Bounded: every wait has a
deadline, and the service is stopped (SIGTERM) on the way out.
"""

import base64
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WORKERS = 4
SUBMISSIONS = 32
DEADLINE_SECONDS = 300


def request(port, method, target, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": f"127.0.0.1:{port}"}
    if body is not None:
        headers["Content-Type"] = "application/json"
    connection.request(method, target, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def job_body(drawing_id, graph, png):
    return json.dumps({
        "schema_version": "ravo-local-job-v1",
        "drawing_id": drawing_id,
        "graph_filename": "part.json",
        "graph": graph,
        "source_image": {"filename": "drawing.png", "media_type": "image/png",
                         "data_base64": base64.b64encode(png).decode("ascii")},
    })


def submit(port, body):
    status, data = request(port, "POST", "/api/jobs", body)
    if status != 202:
        raise RuntimeError(f"submission answered {status}: {data!r}")
    return json.loads(data)["job_id"]


def wait_for_end(port, job_ids):
    """Polls in submission order and stops a round at the first job still
    running, so that the polling itself stays light; returns the status
    bodies and the time the last job was seen ended."""
    deadline = time.monotonic() + DEADLINE_SECONDS
    pending = list(job_ids)
    ended = {}
    while pending:
        if time.monotonic() > deadline:
            raise RuntimeError(f"jobs did not end in time: {pending}")
        while pending:
            status, data = request(port, "GET", f"/api/jobs/{pending[0]}")
            body = json.loads(data)
            if body["status"] not in ("completed", "rejected"):
                break
            ended[pending.pop(0)] = body
        if pending:
            time.sleep(0.005)
    return ended, time.monotonic()


class StatePoller(threading.Thread):
    """Reads every job_state.json it can find, as fast as it can."""

    def __init__(self, jobs):
        super().__init__(daemon=True)
        self.jobs = jobs
        self.reads = 0
        self.broken = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            for state in self.jobs.glob("job-*/job_state.json"):
                try:
                    text = state.read_bytes()
                except FileNotFoundError:
                    continue
                self.reads += 1
                try:
                    json.loads(text)
                except ValueError:
                    self.broken.append((str(state), text[:80]))


def start_service(program, jobs):
    process = subprocess.Popen(
        [program, "--port", "0", "--jobs-dir", str(jobs), "--workers", str(WORKERS)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    banner = process.stdout.readline().strip()
    prefix = "Ravo local service: http://127.0.0.1:"
    if not banner.startswith(prefix):
        process.kill()
        raise RuntimeError(f"unexpected banner {banner!r}: {process.stderr.read()}")
    process.stdout.readline()
    return process, int(banner[len(prefix):])


def stop_service(process):
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        return -1


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    program, root = sys.argv[1], pathlib.Path(sys.argv[2])
    plate = json.loads((root / "examples" / "plate.json").read_text())
    conflicting = json.loads((root / "examples" / "conflicting.json").read_text())
    png = (root / "examples" / "plate_front.png").read_bytes()
    failures = []
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ravo-job-load-"))
    try:
        # --- concurrency: ids, whole state files, whole metric lines --------
        jobs = scratch / "concurrency"
        process, port = start_service(program, jobs)
        poller = StatePoller(jobs)
        poller.start()
        bodies = []
        for i in range(SUBMISSIONS):
            graph = plate if i % 4 != 3 else (conflicting if i % 8 == 3 else {"units": "mm"})
            bodies.append(job_body(f"load-{i}", graph, png))
        ids = [None] * SUBMISSIONS
        errors = []

        def client(i):
            try:
                ids[i] = submit(port, bodies[i])
            except Exception as error:  # reported below
                errors.append(str(error))

        clients = [threading.Thread(target=client, args=(i,)) for i in range(SUBMISSIONS)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(timeout=60)
        if errors:
            failures.append(f"submissions failed: {errors[:3]}")
        expected_ids = {f"job-{n:08d}" for n in range(1, SUBMISSIONS + 1)}
        if set(ids) != expected_ids:
            failures.append(f"ids are not distinct and consecutive: {sorted(filter(None, ids))}")
        ended, _ = wait_for_end(port, [i for i in ids if i])
        poller.stop.set()
        poller.join(timeout=10)
        code = stop_service(process)
        if code != 0:
            failures.append(f"service exited {code}")
        if poller.broken:
            failures.append(f"{len(poller.broken)} partial state reads, first {poller.broken[0]}")
        metric_lines = (jobs / "metrics.jsonl").read_bytes().split(b"\n")
        if metric_lines[-1] != b"":
            failures.append("metrics.jsonl does not end with a line break")
        metric_lines = metric_lines[:-1]
        parsed = []
        for line in metric_lines:
            try:
                parsed.append(json.loads(line))
            except ValueError:
                failures.append(f"interleaved metrics line {line[:80]!r}")
        statuses = sorted(body["status"] for body in ended.values())
        if len(metric_lines) != SUBMISSIONS or sorted(m.get("status") for m in parsed) != statuses:
            failures.append(f"{len(metric_lines)} metric lines for {SUBMISSIONS} jobs")
        active = [m["active_jobs_at_start"] for m in parsed]
        if active and (min(active) < 1 or max(active) > WORKERS):
            failures.append(f"active_jobs_at_start outside 1..{WORKERS}: {active}")
        completed = statuses.count("completed")
        print(f"concurrency: {SUBMISSIONS} submissions, ids {min(expected_ids)}..{max(expected_ids)}, "
              f"{completed} completed, {SUBMISSIONS - completed} rejected, "
              f"{poller.reads} state reads by the poller, {len(poller.broken)} partial, "
              f"{len(metric_lines)} metric lines, max active_jobs_at_start {max(active or [0])}")

        # --- throughput: 32 plate jobs against one job alone ----------------
        jobs = scratch / "throughput"
        load_before = os.getloadavg()[0]
        process, port = start_service(program, jobs)
        solo = []
        for i in range(5):
            start = time.monotonic()
            job_id = submit(port, job_body(f"solo-{i}", plate, png))
            _, end = wait_for_end(port, [job_id])
            solo.append(end - start)
        one_job = sorted(solo)[len(solo) // 2]
        start = time.monotonic()
        batch = [submit(port, job_body(f"batch-{i}", plate, png)) for i in range(SUBMISSIONS)]
        ended, end = wait_for_end(port, batch)
        elapsed = end - start
        code = stop_service(process)
        if code != 0:
            failures.append(f"service exited {code}")
        if any(body["status"] != "completed" for body in ended.values()):
            failures.append("a plate job of the batch did not complete")
        cores = os.cpu_count() or 1
        bound = 1.5 * (SUBMISSIONS * one_job / min(WORKERS, cores))
        print(f"throughput: one plate job {one_job * 1000:.0f} ms (median of 5 alone), "
              f"{SUBMISSIONS} plate jobs with {WORKERS} workers on {cores} cores in "
              f"{elapsed * 1000:.0f} ms, bound {bound * 1000:.0f} ms, "
              f"speed-up {SUBMISSIONS * one_job / elapsed:.2f}x, "
              f"load average before the run {load_before:.1f} (other processes share the cores)")
        if elapsed >= bound:
            failures.append(f"batch took {elapsed:.2f} s, bound {bound:.2f} s")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for failure in failures:
        print(f"FAILED: {failure}")
    print("PASSED" if not failures else "FAILED")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
