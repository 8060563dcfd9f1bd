// compress.h: makes gzip, zstd and xz data for the tests of compressed input, with the same
// libraries the program decodes with (a test that uses it links zlib, libzstd and liblzma).
//
//     std::string z = tc_compress(TC_GZIP, "1 2 3\n");          // one gzip member
//     std::string two = tc_compress(TC_ZSTD, a) + tc_compress(TC_ZSTD, b); // two frames, one stream
//     std::string m = tc_compress_each(TC_GZIP, text, 1000);   // a member for every 1000 bytes
//     std::string b = tc_xz_blocks(text, 1000);                 // one xz stream, a block for every 1000
//     std::string f = tc_compress_flushed(TC_GZIP, {"1 2", " 3\n"}); // flushed after each piece,
//                                                      // no end: what a running writer has written
#pragma once

#include <algorithm>
#include <lzma.h>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

enum tc_format { TC_GZIP, TC_ZSTD, TC_XZ };

inline const char *tc_name(tc_format f) { return f == TC_GZIP ? "gzip" : f == TC_ZSTD ? "zstd" : "xz"; }

// The pieces compressed one after another as one member, frame or stream; each piece is flushed
// (Z_SYNC_FLUSH, ZSTD_e_flush, LZMA_SYNC_FLUSH) and `pieces_out` gets the compressed bytes
// written up to each flush; with `finish` the data is ended too (its trailer is the last piece).
inline std::vector<std::string> tc_compress_pieces(tc_format f, const std::vector<std::string> &pieces, bool finish,
                                                   int level = 1)
{
    std::vector<std::string> out;
    std::vector<unsigned char> buf(1 << 16);
    if (f == TC_GZIP) {
        z_stream z = {};
        deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        for (size_t k = 0; k <= pieces.size(); ++k) {
            bool last = k == pieces.size();
            if (last && !finish) break;
            std::string o;
            z.next_in = last ? nullptr : (Bytef *)pieces[k].data();
            z.avail_in = last ? 0 : (uInt)pieces[k].size();
            int r;
            do {
                z.next_out = buf.data();
                z.avail_out = (uInt)buf.size();
                r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
                o.append((const char *)buf.data(), buf.size() - z.avail_out);
            } while (z.avail_out == 0 || (last && r != Z_STREAM_END));
            out.push_back(o);
        }
        deflateEnd(&z);
    } else if (f == TC_ZSTD) {
        ZSTD_CCtx *c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
        for (size_t k = 0; k <= pieces.size(); ++k) {
            bool last = k == pieces.size();
            if (last && !finish) break;
            std::string o;
            ZSTD_inBuffer in = {last ? nullptr : pieces[k].data(), last ? 0 : pieces[k].size(), 0};
            size_t left;
            do {
                ZSTD_outBuffer ob = {buf.data(), buf.size(), 0};
                left = ZSTD_compressStream2(c, &ob, &in, last ? ZSTD_e_end : ZSTD_e_flush);
                o.append((const char *)buf.data(), ob.pos);
            } while (left != 0 && !ZSTD_isError(left));
            out.push_back(o);
        }
        ZSTD_freeCCtx(c);
    } else {
        lzma_stream x = LZMA_STREAM_INIT;
        if (lzma_easy_encoder(&x, (uint32_t)level, LZMA_CHECK_CRC64) != LZMA_OK) return out;
        for (size_t k = 0; k <= pieces.size(); ++k) {
            bool last = k == pieces.size();
            if (last && !finish) break;
            std::string o;
            x.next_in = last ? nullptr : (const uint8_t *)pieces[k].data();
            x.avail_in = last ? 0 : pieces[k].size();
            lzma_ret r;
            do {
                x.next_out = buf.data();
                x.avail_out = buf.size();
                r = lzma_code(&x, last ? LZMA_FINISH : LZMA_SYNC_FLUSH);
                o.append((const char *)buf.data(), buf.size() - x.avail_out);
            } while (r == LZMA_OK);
            out.push_back(o);
        }
        lzma_end(&x);
    }
    return out;
}

// The text as one whole member, frame or stream.
inline std::string tc_compress(tc_format f, const std::string &text, int level = 1)
{
    std::string s;
    for (const std::string &p : tc_compress_pieces(f, {text}, true, level)) s += p;
    return s;
}

// Each piece of `piece` bytes compressed on its own: concatenated gzip members, zstd frames or xz
// streams.
inline std::string tc_compress_each(tc_format f, const std::string &text, size_t piece)
{
    std::string out;
    for (size_t k = 0; k < text.size(); k += piece) out += tc_compress(f, text.substr(k, piece));
    return out;
}

// One gzip member with deflate's own settings: mem_level 1 ends a block every 128 symbols (so
// that a short text has many), level 0 stores.
inline std::string tc_gzip_with(const std::string &text, int level, int mem_level)
{
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    const size_t size = z.total_out;
    deflateEnd(&z);
    return out.substr(0, size);
}

// One xz stream whose blocks end after every piece of `piece` bytes (LZMA_FULL_FLUSH).
inline std::string tc_xz_blocks(const std::string &text, size_t piece)
{
    lzma_stream x = LZMA_STREAM_INIT;
    std::string out;
    if (lzma_easy_encoder(&x, 1, LZMA_CHECK_CRC64) != LZMA_OK) return out;
    std::vector<uint8_t> buf(1 << 16);
    for (size_t k = 0; k <= text.size(); k += piece) {
        const bool last = k + piece > text.size();
        x.next_in = (const uint8_t *)text.data() + k;
        x.avail_in = std::min(piece, text.size() - k);
        lzma_ret r;
        do {
            x.next_out = buf.data();
            x.avail_out = buf.size();
            r = lzma_code(&x, last ? LZMA_FINISH : LZMA_FULL_FLUSH);
            out.append((const char *)buf.data(), buf.size() - x.avail_out);
        } while (r == LZMA_OK);
        if (last) break;
    }
    lzma_end(&x);
    return out;
}
