// drawlog_hints.cpp: the drawlog reader's lines on standard error about the data's layout: why
// reading stopped (and what the first bytes say the file is instead), where the line structure
// breaks and frames shift, a frame cut by the end of the data, and rows of another width than
// -y's (drw_hint_layout).
#include "drawlog_internal.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fail.h"
#include "text_block.h"
#include "text_stream.h"

// A warning about line `line` of the stream, written "FILE:LINE: message" (no column: it is about
// the line as a whole).
#define drw_warn_line(f, line, ...) fail_warn(txt_name(f), line, 0, __VA_ARGS__)

// A second stream on the drawlog's file, read from its start, for a look back at text the
// stream has passed: NULL when the file cannot be read again (a pipe, a memory array).
static txt_stream *drw_reopen(txt_stream *f)
{
    if (txt_fd(f) < 0 || !txt_can_seek(f)) return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(txt_fd(f));
    txt_stream *t = txt_open(path.c_str());
    if (!t) t = txt_open(txt_name(f));
    if (t) txt_set_lenient(t, txt_lenient(f));
    return t;
}

// What reading that stops at the data's very first byte met, when its first bytes tell a kind of
// file that people give instead of a drawlog: one hint line. Pictures and data files are known by
// their first bytes (netCDF-4 is HDF5); a colour table (-f and -c swapped) by its '[' or '('; a
// header line of names by a line of two or more fields or more before a line that begins with a
// number.
static void drw_hint_first_bytes(txt_stream *f)
{
    const txt_block_view bl = txt_view_block(f);
    if (bl.offset != 0) return;
    for (const unsigned char *p = bl.start; p < bl.pos; ++p)
        if (!drw_is_space(*p)) return; // values or other text came before
    const unsigned char *a = bl.pos;
    const size_t n = (size_t)(bl.end - a);
    auto starts = [&](const char *magic, size_t len) { return n >= len && memcmp(a, magic, len) == 0; };
    static const struct {
        const char *magic;
        size_t len;
        const char *what;
        bool picture;
    } kinds[] = {
        {"\x89PNG", 4, "a PNG picture", true},
        {"GIF8", 4, "a GIF picture", true},
        {"\xff\xd8\xff", 3, "a JPEG picture", true},
        {"\x93NUMPY", 6, "a NumPy .npy file", false},
        {"\x89HDF", 4, "an HDF5 file", false},
        {"CDF\x01", 4, "a netCDF file", false},
        {"CDF\x02", 4, "a netCDF file", false},
    };
    if (bl.pos == bl.start)
        for (const auto &k : kinds) {
            if (!starts(k.magic, k.len)) continue;
            fail_warn(txt_name(f), 0, 0, "this is %s, not a drawlog of numbers (%s)", k.what,
                      k.picture ? "give the drawlog with -f, the colour table with -c"
                                : "a drawlog is text: write its frames out as numbers, e.g. with numpy.savetxt");
            return;
        }
    if (*a == '[' || *a == '(') {
        fail_warn(txt_name(f), 0, 0,
                  "this looks like a colour table (lines of \"[ low , high ) colour\"), not a drawlog "
                  "(give the drawlog with -f, the colour table with -c)");
        return;
    }
    if (!(isalpha(*a) || *a == '"' || *a == '_')) return;
    // A header line: fields of names, then a line that begins with a number. The block in hand
    // may hold only the first bytes: the file is read again for its first two lines.
    std::string head;
    if (txt_stream *t = drw_reopen(f)) {
        for (int c, lf = 0; head.size() < 65536 && lf < 2 && (c = txt_read_byte(t)) >= 0;) {
            head += (char)c;
            lf += c == '\n';
        }
        txt_close(t);
    }
    const size_t e = head.find('\n');
    if (e == std::string::npos) return;
    auto sep = [](char c) { return drw_is_space((unsigned char)c) || c == ',' || c == ';'; };
    unsigned fields = 0;
    for (size_t k = 0; k < e; ++k) fields += !sep(head[k]) && (k == 0 || sep(head[k - 1]));
    size_t b = e;
    while (b < head.size() && drw_is_space((unsigned char)head[b])) ++b;
    if (fields < 2 || b == head.size() || !(isdigit((unsigned char)head[b]) || strchr("+-.", head[b]))) return;
    long line, column;
    txt_where(f, &line, &column);
    drw_warn_line(f, line, "this line holds names, not numbers: a header line? (write the data without it, e.g. "
                           "with pandas' to_csv(header=False))");
}

// One line on standard error saying where and why reading stopped early (a hint after it when
// the data's first bytes tell what the file is instead); the shape, when there is one, keeps
// that the data was not read to its end.
void drw_warn_stop(txt_stream *f, drw_shape *shape)
{
    if (shape) shape->stopped = true;
    long line, column;
    txt_where(f, &line, &column);
    txt_stop why;
    txt_describe_stop(f, &why);
    if (why.kind == TXT_STOP_ERROR)
        fail_warn(txt_name(f), line, column, "reading stopped: read error: %s", why.text);
    else
        fail_warn(txt_name(f), line, column, "reading stopped: %s cannot begin a number%s", why.text,
                  !txt_lenient(f) && txt_lenient_would_read(f) ? " (--lenient accepts it)" : "");
    if (why.kind == TXT_STOP_BYTE) drw_hint_first_bytes(f);
}

// The count of values each line holds, as the first lines counted show it: their one count, or
// that of all of them but the first when the first alone differs (*header set; three lines at
// least); 0 when they show none.
static uint64_t drw_line_width(const drw_shape *shape, bool *header)
{
    *header = false;
    if (!shape->layout_known || shape->lines < 2) return 0;
    const uint64_t width = shape->line_values[1];
    for (unsigned k = 2; k < shape->lines; ++k)
        if (shape->line_values[k] != width) return 0;
    if (shape->line_values[0] != width) {
        if (shape->lines < 3) return 0;
        *header = true;
    }
    return width;
}

// Where the line structure breaks in the frame that stream t stands at the start of (the first
// value of a line, on line `line`): the first line that does not hold `width` values, read up to
// the end of the line the frame's `total` values end in. 1 with its line, its count, whether it
// is the frame's first line and whether a number on it had a sign right after it (an exponent
// without its letter, which reads as two numbers); 0 when none does (the data's last line, which
// its end may cut, is none).
static int drw_find_break(txt_stream *t, uint64_t width, uint64_t total, long line, long *at, uint64_t *count,
                          bool *first, bool *glued)
{
    uint64_t read = 0, on_line = 0, before = 0;
    bool sign_after = false;
    for (;;) {
        const size_t lf = txt_skip_space_lines(t);
        const txt_block_view bl = txt_view_block(t);
        const bool end = bl.pos == bl.end && txt_peek(t) < 0;
        if ((lf > 0 || end) && on_line > 0) {
            if (on_line != width && !end) {
                *count = on_line, *first = before == 0, *glued = sign_after;
                return 1;
            }
            if (end) return 0;
            if (read >= total) return 0;
            before = read, on_line = 0, sign_after = false;
        }
        if (end) return 0;
        line += (long)lf;
        if (on_line == 0) *at = line;
        float v;
        const txt_result r = txt_read_float(t, &v);
        if (r == TXT_NONE) return 0;
        ++read, ++on_line;
        if (r == TXT_OK) {
            const txt_block_view after = txt_view_block(t);
            if (after.pos < after.end && (*after.pos == '-' || *after.pos == '+')) sign_after = true;
        }
    }
}

// The line about frames that shift: frame `frame` ended inside a line although the first lines
// hold `width` values each and a frame is whole lines. The line that breaks the structure is in
// that frame: looked for in the file read again to there (on this thread alone). A drawlog that
// cannot be read again (a pipe) gets the line the frame ended on: what a pipe's blocks hold
// depends on its writer's timing, and the line must not.
static void drw_tell_shift(txt_stream *f, unsigned rows, unsigned columns, uint64_t width, uint64_t frame)
{
    const uint64_t total = (uint64_t)rows * columns;
    long at = 0;
    uint64_t count = 0;
    bool first = false, glued = false;
    int found = 0;
    if (txt_stream *t = drw_reopen(f)) {
        const int left = drw_left;
        drw_left = 1 << 20; // read on this thread alone: the threads' state is the stream's
        bool there = true;
        for (uint64_t k = 1; k < frame && there; ++k) {
            matrix *m = mtx_read_frame(t, (int16_t)rows, (int16_t)columns, nullptr);
            there = m != nullptr;
            if (m) mtx_drop(m);
        }
        drw_left = left;
        long line, column;
        txt_where(t, &line, &column);
        if (there) found = drw_find_break(t, width, total, line, &at, &count, &first, &glued);
        txt_close(t);
    }
    if (found == 1) {
        const char *why = first && count < width ? " (a line between frames?)"
                          : glued && count > width
                              ? " (a number written with an exponent but no E, as Fortran's 0.1000-309, reads as two)"
                              : "";
        drw_warn_line(f, at, "this line holds %llu value%s where the lines before held %llu; frames from frame %llu on "
                             "are shifted%s",
                      (unsigned long long)count, count == 1 ? "" : "s", (unsigned long long)width,
                      (unsigned long long)frame, why);
        return;
    }
    long line, column;
    txt_where(f, &line, &column);
    drw_warn_line(f, line, "frame %llu ends inside this line, but the lines before held %llu values each; frames from "
                           "frame %llu on are shifted",
                  (unsigned long long)frame, (unsigned long long)width, (unsigned long long)frame);
}

// The watch on the line structure, after a frame reader's call: once the first lines are counted
// and show one count of values (drw_line_width), a first line that differs is a header line;
// when a frame is whole lines, the first frame that ended inside a line shifts the frames from it
// on. One line, once per shape; nothing is looked at again after it.
void drw_watch(txt_stream *f, drw_shape *shape, unsigned rows, unsigned columns)
{
    if (!shape || shape->shift_told || !shape->layout_known) return;
    bool header;
    const uint64_t total = (uint64_t)rows * columns;
    uint64_t width = drw_line_width(shape, &header);
    // A frame of fewer lines than are counted: the lines of the first frame make the structure
    // (a line after it may be the first break).
    const uint64_t w0 = shape->lines >= 2 ? shape->line_values[0] : 0;
    if (w0 > 0 && total % w0 == 0 && total / w0 >= 2 && total / w0 < shape->lines) {
        bool same = true;
        for (uint64_t k = 1; k < total / w0; ++k) same = same && shape->line_values[k] == w0;
        if (same) width = w0, header = false;
    }
    if (width == 0 || total == 0) return;
    if (header) {
        shape->shift_told = true;
        const uint64_t n = shape->line_values[0];
        drw_warn_line(f, shape->first_line, "this line holds %llu value%s where the lines after it hold %llu; frames "
                                             "from frame 1 on are shifted (a header line?)",
                      (unsigned long long)n, n == 1 ? "" : "s", (unsigned long long)width);
        return;
    }
    if (!shape->midline_frame || total % width != 0) return;
    shape->shift_told = true;
    drw_tell_shift(f, rows, columns, width, shape->midline_frame);
}

void drw_warn_cut(txt_stream *f, uint64_t values, int16_t rows, int16_t columns, int64_t frame, int64_t played)
{
    const unsigned r = (uint16_t)rows, c = (uint16_t)columns;
    long line, column;
    txt_where(f, &line, &column);
    fail_warn(txt_name(f), line, column,
              "the drawlog ends inside frame %lld: %llu of its %llu values (%u rows x %u columns) were read; "
              "%lld %s played",
              (long long)frame, (unsigned long long)values, (unsigned long long)r * c, r, c, (long long)played,
              played == 1 ? "frame was" : "frames were");
}

void drw_hint_layout(const drw_shape *shape, txt_stream *f, int16_t rows, int16_t columns)
{
    if (rows <= 0 || columns <= 0) return;
    bool header;
    const uint64_t width = drw_line_width(shape, &header); // one line shows no structure
    if (width == 0) return;
    // A row per line of the asked width, or a whole frame per line, plays as it should.
    if (width == (uint64_t)columns || width == (uint64_t)rows * (uint64_t)columns) return;
    char lines[64];
    if (header) snprintf(lines, sizeof lines, "the %u lines after the first", shape->lines - 1);
    else snprintf(lines, sizeof lines, "the first %u lines", shape->lines);
    // One value more than a row, the lines' first values counting up by one: an index column.
    bool index = width == (uint64_t)columns + 1;
    for (unsigned k = header ? 2 : 1; index && k < shape->lines; ++k)
        index = shape->line_first[k] == shape->line_first[k - 1] + 1.0f;
    if (index) {
        fail_warn(txt_name(f), 0, 0,
                  "each of %s holds %llu values, but -y%d asks for rows of %d: the first value of each line counts "
                  "up by one, an index column before each row? (write the data without it, e.g. with pandas' "
                  "to_csv(index=False))",
                  lines, (unsigned long long)width, (int)columns, (int)columns);
        return;
    }
    fail_warn(txt_name(f), 0, 0,
              "each of %s holds %llu values, but -y%d asks for rows of %d; "
              "if the picture looks scrambled, try -y%llu",
              lines, (unsigned long long)width, (int)columns, (int)columns, (unsigned long long)width);
}

