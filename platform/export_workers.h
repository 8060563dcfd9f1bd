// export_workers.h: recorded frames encoded by a few threads at once and handed back in their
// order, so that reading and drawing the next frames goes on while earlier ones are encoded.
//
// A ring of slots: the recording thread (the only one that touches gfx_screen) claims the slot
// of the next frame, copies the recorded box into it and submits it; a worker encodes it into
// the slot's bytes (given the frame before it too, which stays untouched until both are handed
// back); the recording thread takes finished frames back, oldest first, writes them out and
// releases them. At most slots - 2 frames are in flight, so memory does not grow with the
// number of frames. With no worker threads, submit encodes at once on the calling thread: the
// same encoder, the same bytes.
//
//     xw_ring r;
//     xw_start(&r, workers, slots, box_bytes, encode, ctx);
//     per frame: while (xw_full(&r)) { write(xw_oldest(&r, true)); xw_release(&r); }
//                xw_frame *f = xw_claim(&r); ...fill f->pixels...; xw_submit(&r);
//                while (xw_frame *d = xw_oldest(&r, false)) { write(d); xw_release(&r); }
//     at the end: while (xw_frame *d = xw_oldest(&r, true)) { ... }   then xw_stop(&r)
// Workers run with every signal blocked: signals stay the recording thread's to act on.
// With `help` set, a recording thread that waits for a frame encodes, meanwhile, the frames no
// worker has taken up yet (as encoder number threads.size()), so that it is never idle while
// frames queue: the encoded frames are the same, only which thread encodes them changes.
// A sleeping worker is woken once `batch` frames wait to be taken up beyond one for each worker
// awake (a worker that wakes takes every waiting frame before it sleeps again), so that small
// frames do not cost a wake-up each; a thread that waits for a frame wakes them all. A worker
// that takes a frame up wakes the next sleeping one itself when that rule wants one, so that the
// recording thread wakes at most one in turn; submitting, looking for a finished frame and
// releasing it take no lock unless a worker is woken.
// With `together` above 1 and an encode_many, an encoder that finds several frames waiting
// takes up to `together` of them at once and encodes them in one call (the GIF export
// compresses them interleaved); each frame's bytes are those it gets alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xw_frame {
    long index = 0;                // 0-based number of the recorded frame
    std::vector<uint8_t> pixels;   // the recorded box, filled by the recording thread
    int left = 0, top = 0;         // where pixels' rectangle is in the box, when it holds a part
    int width = 0, height = 0;     // of it only (its rows one after another)
    std::vector<uint8_t> bytes;    // the encoded frame, filled by a worker
    std::string error;             // why encoding failed; empty when it did not
};

// Encodes `frame` (prev: the frame before it, nullptr for the first) into frame->bytes, or sets
// frame->error. `worker` is 0..workers-1 (0 without worker threads): an index into the
// encoder's own per-thread state.
typedef void (*xw_encode_fn)(void *ctx, int worker, xw_frame *frame, const xw_frame *prev);
// Encodes frames[0..n) (consecutive, oldest first; 2..together of them) as encode would one by one.
typedef void (*xw_encode_many_fn)(void *ctx, int worker, xw_frame *const *frames, int n);

struct xw_ring {
    xw_encode_fn encode = nullptr;
    void *ctx = nullptr;
    xw_encode_many_fn encode_many = nullptr; // several frames at once (set by the caller, optional)
    int together = 1;               // frames an encoder takes up at once, at most (set by the caller)
    std::vector<xw_frame> slots;
    // Per slot: its frame is encoded (set by its encoder, cleared by the recording thread).
    std::unique_ptr<std::atomic<uint8_t>[]> encoded;
    std::atomic<long> submitted{0}; // frames submitted so far (written by the recording thread)
    std::atomic<long> started{0};   // frames an encoder has taken up (changed under lock)
    long taken = 0;                 // frames handed back and released
    std::atomic<int> sleeping{0};   // workers waiting for a frame (changed under lock)
    std::atomic<int> workers{0};    // worker threads started (threads, as the workers read it)
    bool stopping = false;          // guarded by lock
    bool help = false;              // xw_oldest's wait encodes queued frames (set by the caller)
    std::atomic<long> batch{1};     // frames waiting that wake a worker (set by the caller, read at each wake)
    bool reserve_only = false;      // xw_start reserves each slot's pixels, left empty (set by the caller)
    // Memory each encoder takes as it works (its frames' bytes as they grow), in bytes: xw_start
    // starts a worker only while this much more can be had besides its stack, for it and for the
    // submitting thread's help, then gives it back, so that encoders started where memory runs
    // short have room to work in (set by the caller; 0: none kept).
    size_t room = 0;
    std::mutex lock;
    std::condition_variable work;   // a frame was submitted, or the ring is stopping
    std::condition_variable done;   // a frame was encoded
    std::vector<std::thread> threads;
};

// The processors this process may run on (at least 1).
int xw_processors(void);
// The threads the export uses in all, from QUADREL_THREADS (a whole number, 1 for the one-thread
// path) or else the processors available, at most 16.
int xw_thread_count(void);
// Makes `slots` slots (at least 3), each with room for `pixels` bytes of a box (zeroed; with
// reserve_only, the room only, pixels left empty for the caller to size, which touches no
// memory until it is used but takes its place before the threads' stacks take theirs), then starts
// `workers` threads (0: encoding on the submitting thread). Threads the system refuses are done
// without: the frames are encoded by those started, or with none by the submitting thread
// (r->threads tells how many there are). Returns 0, or ENOMEM with nothing made.
int xw_start(xw_ring *r, int workers, int slots, size_t pixels, xw_encode_fn encode, void *ctx);
// Whether a frame must be handed back before the next can be claimed.
bool xw_full(const xw_ring *r);
// The slot of the next frame (not full); its pixels are the caller's until xw_submit.
xw_frame *xw_claim(xw_ring *r);
void xw_submit(xw_ring *r);
// The oldest frame submitted and not yet released, once encoded: nullptr when there is none, or
// (wait false) when it is still being encoded. With help, the wait encodes queued frames.
xw_frame *xw_oldest(xw_ring *r, bool wait);
// The oldest frame is written: its slot may be used again.
void xw_release(xw_ring *r);
// Stops the threads (a frame being encoded is finished first) and forgets every frame.
void xw_stop(xw_ring *r);
