// text_source_codecs_test.cpp: the table of the text source's codecs (text_source_internal.h):
// one row per compressed format, each told by its signatures and by no shorter prefix of them,
// named as txs_format_name names it, and found again by its format.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "text_source_internal.h"

namespace {

TEST(TextSourceCodecs, EachRowIsToldByItsSignaturesAndNamed)
{
    const std::set<std::string> names = {"gzip", "zstd", "xz"};
    // first bytes that begin a format's data: zstd's skippable frames take 16 of them
    const std::map<std::string, int> first_bytes = {{"gzip", 1}, {"zstd", 17}, {"xz", 1}};
    std::set<std::string> seen;
    ASSERT_EQ(txs_codec_count, names.size());
    for (size_t k = 0; k < txs_codec_count; ++k) {
        const txs_codec *c = txs_codecs[k];
        SCOPED_TRACE(c->name);
        EXPECT_TRUE(seen.insert(c->name).second) << "two rows of one name";
        EXPECT_EQ(txs_codec_of(c->format), c);
        EXPECT_STREQ(txs_format_name(c->format), c->name);
        EXPECT_NE(c->format, TXS_PLAIN);
        EXPECT_TRUE(c->start && c->step && c->end && c->cut_short);
        EXPECT_GT(c->state_size, 0u);
        int signatures = 0, told = 0;
        for (const txs_signature &sig : c->signatures) {
            if (sig.len == 0) continue;
            ++signatures;
            for (unsigned b = 0; b < 256; ++b) {
                unsigned char data[TXS_MAGIC];
                memcpy(data, sig.bytes, sig.len);
                data[0] = (unsigned char)b;
                told += txs_sniff(data, sig.len) == c->format;
            }
            ASSERT_LE(sig.len, (size_t)TXS_MAGIC);
            // every first byte the mask lets through
            for (unsigned b = 0; b < 256; ++b) {
                if ((b & sig.mask0) != sig.bytes[0]) continue;
                unsigned char data[TXS_MAGIC + 1] = {};
                memcpy(data, sig.bytes, sig.len);
                data[0] = (unsigned char)b;
                data[sig.len] = 'x';
                EXPECT_EQ(txs_sniff(data, sig.len), c->format) << b;
                EXPECT_EQ(txs_sniff(data, sig.len + 1), c->format) << b;
                EXPECT_EQ(txs_sniff(data, sig.len - 1), TXS_PLAIN) << b;
                EXPECT_TRUE(txs_may_be_magic(data, sig.len - 1)) << b;
                EXPECT_FALSE(txs_may_be_magic(data, sig.len)) << b;
            }
        }
        EXPECT_GT(signatures, 0);
        EXPECT_EQ(told, first_bytes.at(c->name));
    }
    EXPECT_EQ(seen, names);
    EXPECT_EQ(txs_codec_of(TXS_PLAIN), nullptr);
    EXPECT_STREQ(txs_format_name(TXS_PLAIN), "plain");
}

} // namespace
