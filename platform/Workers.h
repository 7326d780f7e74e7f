#pragma once

#include <functional>

namespace qb {

// Threads of our own for work that must leave the caller's thread: each HTTP
// request of a signing session, its reply handling and its completion run on
// one. Every worker is joined: finished ones by the next start or wait, the
// rest by stopWorkers at exit. An exception that a task lets out is logged and
// goes no further.

// Runs task on a new thread. False (and task not run) once stopWorkers began.
bool startWorker(std::function<void()> task);

// True once stopWorkers began: long waits (HTTP transfers) end early.
bool workersStopping();

// Refuses new workers, has transfers in flight end, and joins every worker.
// Called at exit after the main loop has stopped taking tasks, so no worker is
// left waiting on it.
void stopWorkers();

// Waits until no worker runs, joining each (tests: a request's thread outlives
// its completion by a moment). Workers started meanwhile are waited for too.
void waitForWorkers();

}  // namespace qb
