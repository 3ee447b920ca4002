#!/usr/bin/python3
# Runs one patchupdate command on the store and reports what it changed by the command's own
# report ("changed"), not by its exit status. In check mode the command runs as a dry run; in
# diff mode the dry run's plan becomes a real diff of the files and scripts that would change.

DOCUMENTATION = r"""
---
module: patch_release_command
short_description: Run a patchupdate command and report its changes
description:
  - Runs C(patchupdate) with C(--json) and returns its JSON report.
  - C(changed) is the report's C(changed) key; the exit status never decides it.
  - In check mode C(--dry-run) is added, so every check of the real run is made and nothing is written.
  - In diff mode a dry run is made first (in check mode it is the only run) and each file that would be
    copied is shown as a diff of the installed file and the release's file; the scripts as what their
    history says now and what the run would make of them.
  - The module does not fail when the command fails; the caller reads C(rc) and C(report).
options:
  argv:
    description: The program and its arguments, without C(--json) and C(--dry-run).
    type: list
    elements: str
    default: []
  chdir:
    description: The folder the command runs in.
    type: path
  dry_run_supported:
    description: Whether the command takes C(--dry-run); when false, check mode does not run it.
    type: bool
    default: true
  real_run_only:
    description: Arguments given to the real run only (such as C(--yes) or C(--report FILE)).
    type: list
    elements: str
    default: []
"""

import json
import os
import subprocess

from ansible.module_utils.basic import AnsibleModule

# A file larger than this, or one that is not text, is shown by its size alone.
TEXT_LIMIT = 256 * 1024


def file_text(path):
    if not path or not os.path.isfile(path):
        return ""
    size = os.path.getsize(path)
    if size > TEXT_LIMIT:
        return "(%d bytes, not shown)\n" % size
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return "(binary file, %d bytes)\n" % size
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("cp1252", errors="replace")
    return text if text.endswith("\n") or not text else text + "\n"


def plan_diff(report):
    """The Ansible diff of a dry run's plan: one entry a file that differs, one for the scripts."""
    plan = report.get("plan") or {}
    diffs = []
    for f in plan.get("files", []):
        if f.get("state") == "same":
            continue
        target = f.get("target", "")
        diffs.append({
            "before_header": "%s (%s)" % (f.get("name", target), "installed" if f.get("state") == "changed" else "absent"),
            "after_header": "%s (release)" % f.get("source", f.get("name", "")),
            "before": file_text(target) if f.get("state") == "changed" else "",
            "after": file_text(f.get("source", "")),
        })
    scripts = plan.get("scripts", [])
    runs = [s for s in scripts if s.get("wouldRun")]
    if runs:
        diffs.append({
            "before_header": "scripts: the database's history",
            "after_header": "scripts: after the run",
            "before": "".join("%s: %s\n" % (s.get("name"), s.get("history")) for s in scripts),
            "after": "".join("%s: %s\n" % (s.get("name"), "run by this update" if s.get("wouldRun") else s.get("history"))
                             for s in scripts),
        })
    for database in report.get("databases", []) if isinstance(report.get("databases"), list) else []:
        entries = database.get("plan", [])
        if any(s.get("wouldRun") for s in entries):
            diffs.append({
                "before_header": "%s: the database's history" % database.get("name"),
                "after_header": "%s: after the run" % database.get("name"),
                "before": "".join("%s: %s\n" % (s.get("name"), s.get("history")) for s in entries),
                "after": "".join("%s: %s\n" % (s.get("name"), "run by this update" if s.get("wouldRun") else s.get("history"))
                                 for s in entries),
            })
    if report.get("command") == "unpack" and report.get("changed"):
        release = report.get("release") or report.get("archive", "")
        diffs.append({
            "before_header": "PatchRelease/%s" % release,
            "after_header": "PatchRelease/%s" % release,
            "before": "",
            "after": "%s unpacked from %s%s\n" % (
                release, report.get("archive", ""),
                (", sequence %s" % report["sequence"]) if "sequence" in report else ""),
        })
    return diffs


def run(module, argv):
    try:
        done = subprocess.run(argv, cwd=module.params["chdir"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except OSError as e:
        module.fail_json(msg="cannot start %s: %s" % (argv[0], e), rc=-1)
    stdout = done.stdout.decode("utf-8", errors="replace")
    stderr = done.stderr.decode("utf-8", errors="replace")
    try:
        report = json.loads(stdout) if stdout.strip().startswith("{") else {}
    except ValueError:
        report = {}
    return done.returncode, stdout, stderr, report


def main():
    module = AnsibleModule(
        argument_spec={
            # Not "required": a linter that leaves templated values out would then take it for missing.
            "argv": {"type": "list", "elements": "str", "default": []},
            "chdir": {"type": "path"},
            "dry_run_supported": {"type": "bool", "default": True},
            "real_run_only": {"type": "list", "elements": "str", "default": []},
        },
        supports_check_mode=True,
    )
    if not module.params["argv"]:
        module.fail_json(msg="argv names the program and its arguments")
    argv = list(module.params["argv"]) + ["--json"]
    dry = module.params["dry_run_supported"]
    if module.check_mode and not dry:
        module.exit_json(changed=False, skipped=True, msg="no dry run of this command", rc=0, report={})

    result = {}
    diffs = []
    if module.check_mode or (module._diff and dry):
        rc, stdout, stderr, report = run(module, argv + ["--dry-run"])
        diffs = plan_diff(report) if rc == 0 else []
        if module.check_mode:
            result = {"rc": rc, "stdout": stdout, "stderr": stderr, "report": report,
                      "changed": bool(report.get("changed", False))}
    if not result:
        rc, stdout, stderr, report = run(module, argv + list(module.params["real_run_only"]))
        result = {"rc": rc, "stdout": stdout, "stderr": stderr, "report": report,
                  "changed": bool(report.get("changed", False))}
        # The real run decides: a plan it did not carry out is no change.
        if not result["changed"]:
            diffs = []
    if module._diff and diffs:
        result["diff"] = diffs
    module.exit_json(**result)


if __name__ == "__main__":
    main()
