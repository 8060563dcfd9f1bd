// make_colours_auto.cpp: --make-colours=auto as the program runs it: the drawlog read to its end
// (or its first frame) with the progress line, the table or the line on why there is none.
// Apart from make_colours.cpp, which the fuzz targets build without the progress line.
#include "make_colours.h"

#include <string>
#include <sys/stat.h>

#include "fail.h"
#include "progress.h"

namespace {

// Whether the drawlog can be read to its end and is then done: a regular file (or bytes in
// memory), not a pipe or a terminal that a simulation may go on writing.
bool mkc_is_file(const txt_stream *log)
{
    struct stat st;
    if (txt_fd(log) < 0) return true;
    return fstat(txt_fd(log), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void mkc_print_auto(txt_stream *log, int16_t rows, int16_t columns, bool first_only)
{
    const std::string name = txt_name(log);
    if (!first_only && !mkc_is_file(log)) {
        fail_warn(name.c_str(), 0, 0, "--make-colours=auto: the drawlog is a pipe, not a file; the table is made from "
                  "its first frame alone, as --make-colours=auto:first makes it");
        first_only = true;
    }
    mkc_values values;
    if (!first_only) prg_begin(log);
    const mkc_range_result r = mkc_scan(log, rows, columns, first_only, first_only ? nullptr : prg_frame, &values);
    prg_end();
    txt_close(log);
    if (r == MKC_RANGE_NO_FRAME) {
        fail_warn(name.c_str(), 0, 0, "--make-colours=auto: the drawlog holds no whole frame of %d rows x %d columns",
                  rows, columns);
        fail_quit(-1);
    }
    if (r == MKC_RANGE_NO_FINITE) {
        fail_warn(name.c_str(), 0, 0, "%s", first_only ? "--make-colours=auto: the first frame holds no finite value"
                                                        : "--make-colours=auto: no frame holds a finite value");
        fail_quit(-1);
    }
    mkc_print_values(stdout, &values);
    fail_quit(0);
}
