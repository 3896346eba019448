"""A stand-in for the external reader, for tests of the embedded provider.

Run as the real reader is run: python -m <module> --runtime-config <file>
--request <file> --response <file>, with the source root as its current
directory. The runtime configuration (a JSON object) chooses what it does:

  mode "success"                writes crops, calibration views, the response
                                and the evidence manifest (upper-case digests;
                                its base model is BASE_MODEL_MANIFEST of the
                                source root, and it runs on "cpu")
  mode "response_only"          writes only the response, exits 0
  mode "exit_without_response"  writes nothing, exits 0
  mode "fail"                   writes "stderr_hex" to standard error, exits
                                with "exit_code"
  mode "sleep"                  sleeps "seconds"
  mode "ignore_sigterm"         ignores SIGTERM, then sleeps "seconds"
  mode "grandchild"             starts a grandchild that ignores SIGTERM and
                                sleeps ten minutes, writes its pid to
                                "grandchild.pid", then sleeps "seconds"

Options of "success": "readings" (the response's readings),
"response_drawing_id" (another id in the response only), "lowercase_digest"
(the first crop's digest in lower case), "crop_prefix" (put before every crop
path, e.g. "../"), "latin1_file" ("response" or "evidence_manifest": that file
holds LATIN1_JSON instead, a byte in it not UTF-8), "exit_code" (returned
after everything was written).

Option of every mode: "barrier" (a count): after the probe, wait until that
many probes exist in the evidence directories of the working directory's
siblings (itself included), for at most "barrier_seconds"; past that, say so
on standard error and exit 3. Readers run one after another never get there.

Every mode first writes "fake_reader_probe.json" into the evidence directory:
its command line, the argv[0] its interpreter was started with (from
RAVO_FAKE_READER_ARGV0), current directory, process group and open
descriptors.
Standard library only.
"""

import argparse
import glob
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

VIEWS = [
    "calibration_brightness_low",
    "calibration_brightness_high",
    "calibration_sharpness_low",
    "calibration_scale_down_pad",
    "calibration_morphological_close",
]

LATIN1_JSON = b'{"note": "caf\xe9"}\n'

# Relative to the source root, the reader's current directory.
BASE_MODEL_MANIFEST = "model/base_model_manifest.json"

DEFAULT_READINGS = [
    {"constraint_id": "d_width", "value": 120.0, "confidence": 0.95,
     "origin": "source_text", "source_bbox": [40, 12, 60, 14]},
    {"constraint_id": "d_height", "value": 80.0, "confidence": 0.9,
     "origin": "source_text", "source_bbox": [5, 60, 14, 40]},
]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest().upper()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_json(path, document):
    write_bytes(path, (json.dumps(document, indent=2) + "\n").encode())


def write_atomically(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def open_descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def write_probe(evidence):
    probe = {
        "argv": sys.orig_argv,
        "interpreter_argv0": os.environ.get("RAVO_FAKE_READER_ARGV0"),
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "fds": open_descriptors(),
    }
    write_json(os.path.join(evidence, "fake_reader_probe.json"), probe)


def succeed(config, request, args):
    evidence = request["evidence_directory"]
    readings = config.get("readings", DEFAULT_READINGS)
    response = {
        "drawing_id": config.get("response_drawing_id", request["drawing_id"]),
        "dimension_graph": None,
        "readings": readings,
        "errors": [],
    }
    write_json(args.response, response)
    if config.get("latin1_file") == "response":
        write_bytes(args.response, LATIN1_JSON)
    records = []
    for index, reading in enumerate(readings):
        crop = config.get("crop_prefix", "") + "crops/%s.png" % reading["constraint_id"]
        write_bytes(os.path.join(evidence, crop), b"crop of " + crop.encode())
        crop_digest = digest(os.path.join(evidence, crop))
        if index == 0 and config.get("lowercase_digest"):
            crop_digest = crop_digest.lower()
        views = []
        for view in VIEWS:
            path = "views/%s_%s.png" % (reading["constraint_id"], view)
            write_bytes(os.path.join(evidence, path), b"view " + path.encode())
            views.append({"view": view, "path": path,
                          "sha256": digest(os.path.join(evidence, path))})
        records.append({"crop": crop, "crop_sha256": crop_digest, "views": views})
    manifest = {
        "schema_version": "z23-arev-reader-evidence-v1",
        "drawing_id": request["drawing_id"],
        "input_png_sha256": digest(request["input_png"]),
        "provider_manifest_sha256": request["provider_manifest_sha256"],
        "runtime_config_sha256": digest(args.runtime_config),
        "response_sha256": digest(args.response),
        "candidate_count": len(readings),
        "base_model_manifest_sha256": digest(BASE_MODEL_MANIFEST),
        "device": "cpu",
        "records": records,
    }
    write_json(os.path.join(evidence, "evidence_manifest.json"), manifest)
    if config.get("latin1_file") == "evidence_manifest":
        write_bytes(os.path.join(evidence, "evidence_manifest.json"), LATIN1_JSON)
    print("fake reader: %d readings" % len(readings))
    print("fake reader: evidence written", file=sys.stderr)
    return config.get("exit_code", 0)


def wait_for_siblings(config, evidence):
    pattern = os.path.join(os.path.dirname(os.path.dirname(evidence)), "*",
                           "reader_evidence", "fake_reader_probe.json")
    give_up = time.monotonic() + config["barrier_seconds"]
    while len(glob.glob(pattern)) < config["barrier"]:
        if time.monotonic() > give_up:
            return False
        time.sleep(0.02)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime-config", required=True)
    parser.add_argument("--request", required=True)
    parser.add_argument("--response", required=True)
    args = parser.parse_args()
    with open(args.runtime_config) as f:
        config = json.load(f)
    with open(args.request) as f:
        request = json.load(f)
    evidence = request["evidence_directory"]
    write_probe(evidence)
    if "barrier" in config and not wait_for_siblings(config, evidence):
        print("fake reader: barrier not reached", file=sys.stderr)
        return 3

    mode = config["mode"]
    if mode == "success":
        return succeed(config, request, args)
    if mode == "response_only":
        write_json(args.response, {"drawing_id": request["drawing_id"],
                                   "dimension_graph": None,
                                   "readings": DEFAULT_READINGS, "errors": []})
        return 0
    if mode == "exit_without_response":
        print("fake reader: nothing to say")
        return 0
    if mode == "fail":
        print("fake reader: failing on purpose")
        sys.stdout.flush()
        sys.stderr.buffer.write(bytes.fromhex(config["stderr_hex"]))
        sys.stderr.flush()
        return config["exit_code"]
    if mode == "ignore_sigterm":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "grandchild":
        grandchild = subprocess.Popen(
            [sys.executable, "-c",
             "import signal, time\n"
             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
             "time.sleep(600)\n"])
        write_atomically(os.path.join(evidence, "grandchild.pid"), str(grandchild.pid))
    if mode in ("sleep", "ignore_sigterm", "grandchild"):
        print("fake reader: sleeping in mode " + mode, flush=True)
        print("fake reader: still working", file=sys.stderr, flush=True)
        time.sleep(config["seconds"])
        return 0
    print("fake reader: unknown mode " + mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
