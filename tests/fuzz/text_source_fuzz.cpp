// text_source_fuzz.cpp: fuzz target for the decompressing source under the text stream.
// Input: a mode byte, two parameter bytes, then the text. The mode's low two bits pick gzip,
// zstd, xz, or raw (the text is fed as it is: mutated compressed data); the next three the block
// size; bit 5 a file stream instead of a memory one; the top two bits what is done to the
// compressed bytes: nothing, cut at the parameter, one byte flipped there, or the text split
// there into two members. Checked:
//   - whole or split data hands on exactly the cleaned text, with no failure;
//   - cut data hands on a prefix of it and then fails (unless a Ctrl-Z ended the text before);
//   - a failure is told as "FORMAT decoding failed after N decompressed bytes: REASON", N the
//     offset it gives, and N is the count of bytes handed on when the text has no CR or Ctrl-Z
//     (and the data is not damaged);
//   - reading numbers from the stream gives, read for read, the reference's results, values, end
//     indicator and places over the bytes it handed on (fz_ref.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "fz_hooks.h"
#include "fz_ref.h"
#include "text_source.h"
#include "text_stream.h"

static const size_t fz_blocks[8] = {0, 1, 2, 3, 7, 64, 4096, 65536};
static const size_t fz_max_out = 1 << 20; // a bomb among the raw inputs is only read this far

static std::string fz_gzip(const std::string &t)
{
    z_stream z = {};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, (uLong)t.size()) + 32, '\0');
    z.next_in = (Bytef *)t.data();
    z.avail_in = (uInt)t.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(std::min(out.size(), (size_t)z.total_out));
    deflateEnd(&z);
    return out;
}

static std::string fz_zstd(const std::string &t)
{
    std::string out(ZSTD_compressBound(t.size()), '\0');
    size_t n = ZSTD_compress(&out[0], out.size(), t.data(), t.size(), 1);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

static std::string fz_xz(const std::string &t)
{
    std::string out(lzma_stream_buffer_bound(t.size()), '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, (const uint8_t *)t.data(), t.size(), (uint8_t *)&out[0],
                                &pos, out.size()) != LZMA_OK)
        pos = 0;
    out.resize(pos);
    return out;
}

static std::string fz_compress(int format, const std::string &t)
{
    return format == 0 ? fz_gzip(t) : format == 1 ? fz_zstd(t) : fz_xz(t);
}

static txt_stream *fz_open(const std::string &bytes, size_t block, bool from_file)
{
    txt_stream *s = nullptr;
    if (from_file) {
        if (!fz_open_file_stream((const uint8_t *)bytes.data(), bytes.size(), block, &s)) return nullptr;
    } else {
        s = txt_open_memory_sized(bytes.data(), bytes.size(), "fuzz.gz", block);
    }
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t param = (size_t)data[1] | (size_t)data[2] << 8;
    const std::string text((const char *)data + 3, size - 3);
    const int format = mode & 3;
    const size_t block = fz_blocks[(mode >> 2) & 7];
    const bool from_file = (mode & 0x20) != 0;
    const int fault = format == 3 ? 0 : mode >> 6;

    std::string bytes = text;
    if (format != 3) {
        bytes = fault == 3 ? fz_compress(format, text.substr(0, param % (text.size() + 1))) +
                                 fz_compress(format, text.substr(param % (text.size() + 1)))
                           : fz_compress(format, text);
        FZ_CHECK(!bytes.empty(), "the compressor failed");
        if (fault == 1) bytes.resize(param % bytes.size());
        if (fault == 2) bytes[param % bytes.size()] ^= (char)(mode | 1);
    }
    const std::string clean = fz_ref_make((const uint8_t *)text.data(), text.size()).d;
    const bool plain_rules = text.find_first_of(std::string("\r\x1A", 2)) == std::string::npos;
    const bool ctrl_z = text.find('\x1A') != std::string::npos;

    // First pass: the bytes the stream hands on, and how it ends.
    txt_stream *s = fz_open(bytes, block, from_file);
    if (!s) return 0;
    std::string got;
    for (int c; got.size() < fz_max_out && (c = txt_read_byte(s)) >= 0;) got += (char)c;
    if (got.size() >= fz_max_out) {
        txt_close(s); // the decoder is stopped while it is still ahead
        return 0;
    }
    const bool failed = txt_error(s);
    txt_stop why;
    txt_describe_stop(s, &why);
    txt_close(s);

    const txs_format kind = txs_sniff(bytes.data(), bytes.size());
    if (format != 3) {
        const bool whole = fault == 0 || fault == 3;
        if (whole) {
            FZ_CHECK(!failed, "whole compressed data failed");
            FZ_CHECK(got == clean, "whole compressed data did not give the text");
        } else if (fault == 1 && kind != TXS_PLAIN) {
            FZ_CHECK(clean.compare(0, got.size(), got) == 0, "cut data gave bytes the text does not begin with");
            FZ_CHECK(failed || ctrl_z, "cut data did not fail");
        }
        // A flipped byte makes no claim on the bytes: they may hold a Ctrl-Z that ends the data
        // before any check of it is reached. The reads below still hold for them.
    }
    if (failed) {
        FZ_CHECK(why.kind == TXT_STOP_ERROR, "a failure not told as one");
        FZ_CHECK(kind != TXS_PLAIN, "plain data failed");
        const std::string head = std::string(txs_format_name(kind)) + " decoding failed after " +
                                 std::to_string(why.offset) + " decompressed bytes: ";
        FZ_CHECK(std::string(why.text).rfind(head, 0) == 0 && strlen(why.text) > head.size(),
                 "the failure's text does not name the format, the offset and a reason");
        // (damaged data may decode to carriage returns or a Ctrl-Z of its own)
        if (plain_rules && format != 3 && fault != 2) FZ_CHECK(why.offset == got.size(), "the offset is not the bytes handed on");
    }

    // Second pass: numbers, read for read against the reference over the bytes handed on.
    s = fz_open(bytes, block, from_file);
    FZ_CHECK(s, "the stream did not open a second time");
    fz_ref r = fz_ref_make((const uint8_t *)got.data(), got.size());
    for (size_t k = 0; k <= got.size() + 1; ++k) {
        float v1 = 0, v2 = 0;
        txt_result a = txt_read_float(s, &v1);
        txt_result b = fz_ref_float(&r, &v2);
        FZ_CHECK(a == b, "a read's result differs from the reference");
        if (a == TXT_OK) FZ_CHECK(fz_same_float(v1, v2), "a value differs from the reference");
        long l1, c1, l2, c2;
        txt_where(s, &l1, &c1);
        fz_ref_where(&r, &l2, &c2);
        FZ_CHECK(l1 == l2 && c1 == c2, "a place differs from the reference");
        FZ_CHECK(txt_error(s) ? !txt_eof(s) : txt_eof(s) == r.eof, "the end indicator differs from the reference");
        if (a == TXT_NONE) break;
    }
    if (r.pos >= r.d.size()) FZ_CHECK(txt_error(s) == failed, "the second reading ended otherwise");
    txt_close(s);
    return 0;
}
