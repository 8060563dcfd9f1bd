// hostile_file.h: the kinds of hostile file that the fault tables put where a program expects a
// text file (the drawlog, the colour table, a matrix file, quad.ini), and the one function that
// makes a file of a kind at a path. What a plain file holds (nothing, binary bytes, NUL bytes,
// one enormous line or number, a number cut short) is each case's own bytes.
//
//     hostile_file f = hostile_make(dir + "/log.drw", HK_FIFO, "1 2 3\n4 5 6\n");
//     proc_result r = proc_run({QUADREL_BIN, "-f" + f.path, ...}, o);
//     hostile_done(f);
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_process.h"

enum hostile_kind {
    HK_TEXT,       // a plain file of the case's bytes
    HK_FOLDER,     // a folder where the file should be
    HK_UNREADABLE, // the bytes without read permission: run the program as another user
                   // (hostile_other_user), since root reads anything
    HK_FIFO,       // a FIFO whose writer sends the bytes a little at a time, then closes its end
    HK_DEV_NULL,   // /dev/null: opens, and reads as empty
    HK_READ_ERROR, // /proc/self/mem: opens, but every read at offset 0 fails with EIO
};

struct hostile_file {
    std::string path; // the name to give the program
    pid_t writer = 0; // the FIFO's writer
};

// Bytes for the binary cases: the start of a PNG file (a high byte first, NUL bytes after).
const std::string hostile_png_header = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// `s` n times over: the enormous lines.
inline std::string hostile_repeat(const std::string &s, size_t n)
{
    std::string r;
    r.reserve(s.size() * n);
    for (size_t k = 0; k < n; ++k) r += s;
    return r;
}

inline bool hostile_other_user(hostile_kind kind) { return kind == HK_UNREADABLE; }

// Makes a file of `kind` with `bytes` at `path`. The two kinds that are files of the system are
// given by their own names, or with `linked` by a symbolic link at `path` to them (for a program
// that reads one fixed name).
inline hostile_file hostile_make(const std::string &path, hostile_kind kind, const std::string &bytes, bool linked = false)
{
    hostile_file f;
    f.path = path;
    switch (kind) {
    case HK_TEXT: proc_write_file(path, bytes); break;
    case HK_FOLDER: mkdir(path.c_str(), 0777); break;
    case HK_UNREADABLE:
        proc_write_file(path, bytes);
        chmod(path.c_str(), 0200);
        break;
    case HK_DEV_NULL:
    case HK_READ_ERROR: {
        const char *system_file = kind == HK_DEV_NULL ? "/dev/null" : "/proc/self/mem";
        if (!linked) f.path = system_file;
        else if (symlink(system_file, path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
        break;
    }
    case HK_FIFO:
        mkfifo(path.c_str(), 0666);
        f.writer = fork();
        if (f.writer == 0) {
            // Opening blocks until the program opens the other end; then the bytes, a little at
            // a time, as a simulation still writing would.
            FILE *out = fopen(path.c_str(), "w");
            if (!out) _exit(1);
            for (size_t k = 0; k < bytes.size(); k += 7) {
                fwrite(bytes.data() + k, 1, std::min<size_t>(7, bytes.size() - k), out);
                fflush(out);
                usleep(1000); // the writer's pace is what the program meets, not a wait for it
            }
            fclose(out);
            _exit(0);
        }
        break;
    }
    return f;
}

// Ends the FIFO's writer, which waits for ever when the program never opened its FIFO.
inline void hostile_done(hostile_file &f)
{
    if (f.writer <= 0) return;
    kill(f.writer, SIGKILL);
    waitpid(f.writer, nullptr, 0);
    f.writer = 0;
}
