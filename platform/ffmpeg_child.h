// ffmpeg_child.h: the ffmpeg program as the video export's child: started without a shell in its
// own process group, fed through a pipe on its standard input, its standard error kept to say why
// it failed, waited for or killed.
//
//     fc_child c;
//     if (fc_start(&c, argv, &file_fd, &reason) != 0) ...reason...
//     if (int err = fc_write(&c, bytes, n)) ...ffmpeg stopped reading...
//     int status = fc_end(&c, -1);   // its input closed, then awaited
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct fc_child {
    pid_t pid = 0;
    int in_fd = -1, err_fd = -1;  // its standard input (ours to write) and error (ours to read)
    std::string err_tail;         // the last bytes of its standard error
};

// Starts ffmpeg with argv (null-terminated; argv[0] "ffmpeg", found on PATH), reading *file_fd's
// file as its descriptor 3 (*file_fd may be moved to another number for that) and listed as the
// child that writes the temporary file (temp_files.h). 0, or -1 with the reason ("ffmpeg not
// found", "cannot start ffmpeg: ...").
int fc_start(fc_child *c, const char *const *argv, int *file_fd, std::string *reason);

// Writes everything to its standard input, reading its standard error whenever it has
// something, so that neither waits for the other; a dead ffmpeg is an EPIPE, and ends nothing.
// 0 or an errno value.
int fc_write(fc_child *c, const uint8_t *p, size_t n);

// Reads what it wrote on its standard error so far; false at its end.
bool fc_drain(fc_child *c);

// Closes its input, reads its standard error to the end and reaps it. grace_ms < 0 waits as long
// as it takes; otherwise it is killed after that long. Returns its wait status; an interrupt that
// arrives meanwhile ends the program (the exit handlers kill it and remove the file).
int fc_end(fc_child *c, int grace_ms);

// Its last line of standard error, printable and short, or "".
std::string fc_last_line(const fc_child *c);

// How it ended (from a wait status), with its last line of standard error.
std::string fc_reason(const fc_child *c, int status);

// Closes our ends of its pipes without waiting (the program is on its way out; temp_files.h's
// removal kills and reaps it).
void fc_let_go(fc_child *c);
