// read_error_stream.h: a file stream whose reads fail, for the tests of what a read error does
// to the stream and to the readers above it.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "run_process.h"
#include "text_stream.h"

// Writes `bytes` to `path` in the folder `dir`, opens it as a stream, then puts the folder's own
// descriptor under the stream: txt_open's checks are passed, and every read from then on fails
// with EISDIR. NULL when the stream cannot be set up.
inline txt_stream *open_read_error_stream(const std::string &dir, const std::string &path, const std::string &bytes)
{
    proc_write_file(path, bytes);
    txt_stream *s = txt_open(path.c_str());
    if (!s) return nullptr;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) {
        txt_close(s);
        return nullptr;
    }
    dup2(dfd, txt_fd(s));
    close(dfd);
    return s;
}
