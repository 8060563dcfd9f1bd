// read_threads.h: the threads that read the parts of one block of a large frame at once (the
// drawlog reader uses them; see drawlog_threads.cpp). A few worker threads are started at the first use
// and kept; each job runs fn(ctx, part) once for each part = 0 .. parts - 1, on whichever of the
// calling thread and the workers come for it first, and returns when all are done. When the
// system refuses a thread (a process or address-space limit), the jobs run on the workers that
// did start and the calling thread (on it alone when none did), and no more are asked for.
//
// How many: QUADREL_THREADS (a whole number from 1, at most 64: 1 reads on the calling thread
// only), or else the processors this process may run on, at most 16.
//
// Usage:
//     int n = rth_count();                        // 1: no threads
//     rth_run(n, [](void *ctx, int part) {...}, &job);
#pragma once

int rth_count(void);
// The count rth_count gives for QUADREL_THREADS's text (null: not set) and the processors.
int rth_count_of(const char *asked, int processors);
// One job at a time: a caller that comes while another's job runs runs its own parts itself, one
// after the other. A child made by fork starts workers of its own.
void rth_run(int parts, void (*fn)(void *ctx, int part), void *ctx);
// rth_run with `helped` more parts, parts .. parts + helped - 1, for threads outside the pool
// that have a moment with nothing else to do (rth_help); the workers started are those of
// `parts`, and they run the parts no one else came for.
void rth_run_helped(int parts, int helped, void (*fn)(void *ctx, int part), void *ctx);
// Runs one part of the job running now, when one is left; false when no job is open or all of
// its parts are taken. For a thread that waits for the job's results (the drawing thread waiting
// for frames): its part then shortens the wait. Any thread may call it at any time.
bool rth_help(void);
