// read_threads.h: the threads that read the parts of one block of a large frame at once (the
// drawlog reader uses them; see drawlog.cpp). A few worker threads are started at the first use
// and kept; each job runs fn(ctx, part) once for each part = 0 .. parts - 1, on whichever of the
// calling thread and the workers come for it first, and returns when all are done.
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
