"""Backtest jobs, kept in "jobs.json" of the library so that they outlive a
restart of the service.

"backtest" makes one job per `request_id` (a repeated request answers the
job it made; a request without one makes a new job) and refuses parameters
the strategy cannot run with (`strategies.parameters_refusal`). Every "job" request moves a job one step: queued, running,
then succeeded with a saved run, titled by its parameters and dated when it
was saved ("results" lists it under its strategy, with the catalog's runs
that name it; its data/result.csv of the
range's trading days in the library's files), or
failed with the text "job_failure" of the faults file. "cancel_job" ends a
queued or running job as "cancelled". A queued or running job is active
(`active`, which the service's "health" answers as `active_jobs`). Job answers also carry the
`_execution` description the desktop added to the "backtest" request."""

import json
import sys
import threading
import uuid
from datetime import datetime, timezone
from pathlib import Path

from . import faults

FILE = "jobs.json"
_lock = threading.Lock()


class JobError(Exception):
    """A refused job request, with the text to report."""


def _load(data: Path) -> dict:
    path = data / FILE
    if not path.is_file():
        return {"jobs": {}, "runs": {}}
    return json.loads(path.read_text(encoding="utf-8"))


def _store(data: Path, state: dict) -> None:
    partial = data / (FILE + ".tmp")
    partial.write_text(json.dumps(state, ensure_ascii=False), encoding="utf-8")
    partial.replace(data / FILE)


def _public(job: dict) -> dict:
    return {"id": job["id"], "status": job["status"], "result": job.get("result"), "error": job.get("error")}


def _reference(args) -> dict:
    reference = args.get("reference") if isinstance(args, dict) else None
    if not isinstance(reference, dict) or not all(isinstance(reference.get(k), str) and reference.get(k)
                                                  for k in ("kind", "id")):
        raise JobError("研究内容引用无效")
    version = reference.get("version")
    if isinstance(version, bool) or not isinstance(version, (str, int)) or str(version) == "":
        raise JobError("研究内容引用无效")
    return {"kind": reference["kind"], "id": reference["id"], "version": str(version)}


def backtest(data: Path, args) -> dict:
    reference = _reference(args)
    request_id = args.get("request_id")
    if request_id is not None and (not isinstance(request_id, str) or not request_id):
        raise JobError("回测请求编号无效")
    parameters = args.get("parameters")
    if parameters is not None and not isinstance(parameters, dict):
        raise JobError("回测参数无效")
    from . import strategies
    refusal = strategies.parameters_refusal(reference, parameters or {})
    if refusal is not None:
        raise JobError(refusal)
    with _lock:
        state = _load(data)
        job = None if request_id is None else \
            next((j for j in state["jobs"].values() if j["request_id"] == request_id), None)
        if job is None:
            job = {"id": str(uuid.uuid4()), "request_id": request_id, "status": "queued", "reference": reference,
                   "parameters": parameters or {}, "start": args.get("start"), "end": args.get("end")}
            state["jobs"][job["id"]] = job
            _store(data, state)
    return {**_public(job), "_execution": args.get("_execution"), "python": sys.executable}


def active(data: Path) -> bool:
    """Whether a job is queued or running."""
    with _lock:
        return any(job["status"] in ("queued", "running") for job in _load(data)["jobs"].values())


def _job_of(state: dict, args) -> dict:
    job_id = args.get("id") if isinstance(args, dict) else None
    job = state["jobs"].get(job_id) if isinstance(job_id, str) else None
    if job is None:
        raise JobError("回测任务不存在")
    return job


def _finish(data: Path, state: dict, job: dict) -> None:
    failure = faults.read(data).get("job_failure")
    if isinstance(failure, str):
        job["status"], job["error"] = "failed", failure
        return
    from . import strategies
    run_id = str(uuid.uuid4())
    result = {"kind": "run", "id": run_id, "version": "1"}
    strategies.save_run_result(data, result, job.get("start"), job.get("end"))
    parameters = strategies.parameters_text(job["parameters"], job["reference"])
    saved_at = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    state["runs"][run_id] = {"reference": result, "strategy": job["reference"], "title": f"回测结果 {parameters}".strip(),
                             "summary": f"{job['start']} 至 {job['end']}" if job.get("start") and job.get("end") else "",
                             "parameters": job["parameters"], "start": job.get("start"), "end": job.get("end"),
                             "order": len(state["runs"]), "registered_at": saved_at}
    job["status"], job["result"] = "succeeded", result


def job(data: Path, args) -> dict:
    with _lock:
        state = _load(data)
        found = _job_of(state, args)
        if found["status"] == "queued":
            found["status"] = "running"
        elif found["status"] == "running":
            _finish(data, state, found)
        _store(data, state)
    return _public(found)


def cancel_job(data: Path, args) -> dict:
    with _lock:
        state = _load(data)
        found = _job_of(state, args)
        if found["status"] in ("queued", "running"):
            found["status"] = "cancelled"
            _store(data, state)
    return _public(found)


def saved_run(data: Path, reference: dict):
    if reference.get("kind") != "run" or reference.get("version") != "1":
        return None
    return _load(data)["runs"].get(reference.get("id"))


def saved_runs(data: Path) -> list:
    """Every saved run, the oldest first."""
    return sorted(_load(data)["runs"].values(), key=lambda run: run["order"])


def results(data: Path, args) -> list:
    """The runs of the strategy, the newest first, as summary items: every run
    of the catalog not deleted that names the strategy (by its id, of any
    version, as the catalog counts its runs), the library's own and those its
    backtests saved, the later saved first among runs of one time."""
    from . import catalog, library, strategies
    reference = _reference(args)
    try:
        records = catalog.records(data)
    except library.LibraryError:
        # No library yet: the runs its backtests saved alone.
        records = strategies.records(data)
    runs = [entry for entry in records if entry["kind"] == "run" and entry["deleted_at"] is None and
            any(ref.get("kind") == "strategy" and ref.get("id") == reference["id"] for ref in entry["refs"])]
    runs.reverse()
    runs.sort(key=lambda entry: entry["registered_at"], reverse=True)
    return [catalog.summary_item(entry) for entry in runs]
