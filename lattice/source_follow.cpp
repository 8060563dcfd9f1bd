// source_follow.cpp: following a growing file (txs_follow): the kind of source that waits at the
// end of the data for more, and tells a file that was rewritten, replaced or made shorter; the
// decoder's input uses the same looks (source_decode.cpp).
#include "fail.h"
#include "text_source_internal.h"
#include "text_stream.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// A watch on the file for changes of its data or its name; -1 where inotify cannot be had.
int txs_watch(const char *path)
{
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, path, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to txs_follow_ms for the watched file to change (the whole time without a watch),
// or for a byte on wake_fd (-1: none). True when woken.
bool txs_wait_change(int watch_fd, int wake_fd)
{
    pollfd p[2] = {{watch_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(p, 2, txs_follow_ms); // a negative descriptor is not looked at
    if (n > 0 && (p[0].revents & POLLIN)) {
        char events[4096];
        while (read(watch_fd, events, sizeof events) > 0) {
        }
    }
    return n > 0 && (p[1].revents & POLLIN);
}

// The last bytes read from a followed file, kept after each read (a copy of TXS_TAIL bytes at
// most: nothing that a growing file's reading would notice).
void txs_keep_tail(txs_follow_state *fs, const unsigned char *data, size_t n)
{
    if (n >= TXS_TAIL) {
        memcpy(fs->tail, data + n - TXS_TAIL, TXS_TAIL);
        fs->tail_len = TXS_TAIL;
        return;
    }
    const size_t keep = std::min<size_t>(fs->tail_len, TXS_TAIL - n);
    memmove(fs->tail, fs->tail + fs->tail_len - keep, keep);
    memcpy(fs->tail + keep, data, n);
    fs->tail_len = (uint32_t)(keep + n);
}

// A file read anew from its start: nothing of it has been read.
void txs_forget_tail(txs_follow_state *fs)
{
    fs->tail_len = 0;
    fs->reached_end = false;
}

// Whether the followed file no longer holds, just before `offset`, the bytes read there: it was
// truncated and written again since the reader reached its end, and its new data may already
// be as long as what was read, so its size does not tell. Asked only of data that comes after
// the end was reached: a file read through its backlog costs nothing more.
bool txs_rewritten(int fd, const txs_follow_state *fs, uint64_t offset)
{
    if (!fs->reached_end || fs->tail_len == 0) return false;
    assert(offset >= fs->tail_len);
    unsigned char now[TXS_TAIL];
    ssize_t r;
    do r = pread(fd, now, fs->tail_len, (off_t)(offset - fs->tail_len));
    while (r < 0 && errno == EINTR);
    if (r < 0) return false; // the read that follows meets the failure, if it lasts
    return (size_t)r != fs->tail_len || memcmp(now, fs->tail, fs->tail_len) != 0;
}

// After the end of the data of a followed file: whether it was replaced by another of the same
// name (which is then opened on the same descriptor, and watched) or became shorter than what
// was read (then read from its start). 0 when neither, else TXS_RESTART_*. A replacement that
// cannot be read leaves the old file in place; *unreadable is then set (to its errno, or
// TXS_NOT_REGULAR) the first time that replacement is met, and stays 0 otherwise.
int txs_changed(int fd, uint64_t offset, txs_follow_state *fs, int *unreadable)
{
    *unreadable = 0;
    struct stat now, ours;
    if (fstat(fd, &ours) != 0) return 0;
    if (stat(fs->path, &now) == 0 && (now.st_ino != ours.st_ino || now.st_dev != ours.st_dev)) {
        // Opened without waiting: a FIFO put there between the stat and the open would block.
        int nfd = -1, err = 0;
        struct stat opened;
        if (S_ISDIR(now.st_mode)) err = EISDIR;
        else if (!S_ISREG(now.st_mode)) err = TXS_NOT_REGULAR;
        else if ((nfd = open(fs->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0) err = errno;
        else if (fstat(nfd, &opened) != 0 || !S_ISREG(opened.st_mode)) err = TXS_NOT_REGULAR;
        if (err) {
            if (nfd >= 0) close(nfd);
            if (!fs->unreadable_told || fs->unreadable_dev != (uint64_t)now.st_dev ||
                fs->unreadable_ino != (uint64_t)now.st_ino) {
                fs->unreadable_told = true;
                fs->unreadable_dev = (uint64_t)now.st_dev;
                fs->unreadable_ino = (uint64_t)now.st_ino;
                *unreadable = err;
            }
            return 0; // the old file is read on meanwhile
        }
        fcntl(nfd, F_SETFL, fcntl(nfd, F_GETFL) & ~O_NONBLOCK);
        dup2(nfd, fd);         // the same descriptor number: the stream's fd stays right
        close(nfd);
        if (fs->watch_fd >= 0) close(fs->watch_fd);
        fs->watch_fd = txs_watch(fs->path);
        fs->unreadable_told = false;
        txs_forget_tail(fs);
        return TXS_RESTART_REPLACED;
    }
    if ((uint64_t)ours.st_size < offset) {
        lseek(fd, 0, SEEK_SET);
        txs_forget_tail(fs);
        return TXS_RESTART_SHORTER;
    }
    return 0;
}

// The line that tells of a replacement that cannot be read (txs_changed's *unreadable).
void txs_tell_unreadable(const char *path, int err)
{
    fail_warn(path, 0, 0, "the file was replaced, but the new one cannot be read: %s",
              err == TXS_NOT_REGULAR ? "not a regular file" : strerror(err));
}

void txs_follow_release(txt_source *src)
{
    if (src->followed.watch_fd >= 0) close(src->followed.watch_fd);
    src->followed.watch_fd = -1;
    free((void *)src->followed.path);
    src->followed.path = nullptr;
}

// The stand-in txs_absent_stand_in made (one a process: a run follows one drawlog).
static bool txs_stand_in_made = false;
static uint64_t txs_stand_in_dev, txs_stand_in_ino;

int txs_absent_stand_in(void)
{
    int fd = memfd_create("quadrel-awaited", MFD_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    txs_stand_in_made = true;
    txs_stand_in_dev = (uint64_t)st.st_dev;
    txs_stand_in_ino = (uint64_t)st.st_ino;
    return fd;
}

bool txs_follow(txt_source *src, const char *path)
{
    struct stat st;
    if (src->fd < 0 || fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    src->followed.path = strdup(path);
    if (!src->followed.path) return false;
    src->follow = true;
    src->ops = &txs_follow_ops;
    src->followed.watch_fd = txs_watch(path); // -1 while the name holds nothing: its waits poll
    src->followed.awaited = txs_stand_in_made && (uint64_t)st.st_dev == txs_stand_in_dev &&
                            (uint64_t)st.st_ino == txs_stand_in_ino;
    return true;
}

// The reader's wait at the end of a followed plain file: a change of the file, or the wait's
// time, with an interrupt acted on and the stream's txt_on_wait asked. True when it says stop.
static bool txs_reader_wait(txt_source *src)
{
    if (txt_on_interrupt) txt_on_interrupt();
    if (src->followed.watch_fd >= 0) {
        txs_wait_change(src->followed.watch_fd, -1);
        return txt_on_wait && txt_on_wait(0);
    }
    if (txt_on_wait) return txt_on_wait(txs_follow_ms);
    poll(nullptr, 0, txs_follow_ms);
    return false;
}

// At the end of a followed plain file: reads it anew when it was replaced or became shorter.
static bool txs_follow_restart(txt_source *src)
{
    int unreadable;
    int why = txs_changed(src->fd, src->file_offset, &src->followed, &unreadable);
    if (unreadable) txs_tell_unreadable(src->followed.path, unreadable);
    if (!why) return false;
    src->file_offset = 0;
    if (src->followed.awaited) {
        // The awaited file has come: nothing was read before it, so nothing is counted anew.
        assert(why == TXS_RESTART_REPLACED);
        src->followed.awaited = false;
        return true;
    }
    src->restarted = true;
    src->restart_kind = why;
    ++src->restarts;
    return true;
}

// The end of what the writer has written so far: the file read anew when it changed, else a
// wait for more (or none, when wait is false), unless txt_on_wait says stop.
static int txs_follow_at_end(txt_source *src, bool wait)
{
    src->followed.reached_end = true;
    if (txs_follow_restart(src)) return TXS_READ_ANEW;
    if (!wait) return TXS_NOTHING_YET;
    if (txs_reader_wait(src)) {
        src->stopped = true;
        return TXS_AT_END;
    }
    return TXS_READ_AGAIN;
}

// After a read of n > 0 bytes (of `asked`): false when the file turned out to be written anew
// (the bytes are dropped and it is read from its start, as a file that became shorter).
static bool txs_follow_took(txt_source *src, const unsigned char *data, size_t n, size_t asked)
{
    if (txs_rewritten(src->fd, &src->followed, src->file_offset)) {
        lseek(src->fd, 0, SEEK_SET);
        txs_forget_tail(&src->followed);
        src->file_offset = 0;
        src->restarted = true;
        src->restart_kind = TXS_RESTART_SHORTER;
        ++src->restarts;
        return false;
    }
    txs_keep_tail(&src->followed, data, n);
    src->followed.reached_end = n < asked;
    return true;
}

const txs_ops txs_follow_ops = {
    txs_fd_sniff, txs_fd_read, txs_follow_at_end, txs_follow_took, nullptr, nullptr, txs_follow_release,
};
