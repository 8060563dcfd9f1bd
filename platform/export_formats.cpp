// export_formats.cpp: the table of export formats, the names each takes, what a caller may ask
// of it and which code writes it (see export.h). Built without the writers (GFX_EXPORT_NAMES_ONLY)
// where only the names are wanted and the encoders are not linked: the command line's fuzz build.
#include "export.h"
#include "export_names.h"

#ifndef GFX_EXPORT_NAMES_ONLY
#include "export_internal.h"
#endif

#include <cstring>

#ifdef GFX_EXPORT_NAMES_ONLY
#define GFX_EXPORT_WRITER(family) nullptr
#else
#define GFX_EXPORT_WRITER(family) &family
#endif

// Single files are named before the sequences in messages; the order of each kind is the
// table's.
const gfx_export_kind gfx_export_kinds[] = {
    {".gif", false, -1, -1, nullptr, GFX_EXPORT_WRITER(xp_gif), nullptr},
    {".png", true, -1, -1, nullptr, GFX_EXPORT_WRITER(xp_png_sequence), nullptr},
    {".mkv", false, -1, -1, nullptr, GFX_EXPORT_WRITER(xp_video), GFX_EXPORT_WRITER(xp_codec_ffv1)},
    {".mp4", false, 51, 18, "x264's CRF for .mp4 is 0 to 51 (0 to 63 is for .webm)", GFX_EXPORT_WRITER(xp_video),
     GFX_EXPORT_WRITER(xp_codec_x264)},
    {".webm", false, 63, 30, "VP9's CRF for .webm is 0 to 63", GFX_EXPORT_WRITER(xp_video),
     GFX_EXPORT_WRITER(xp_codec_vp9)},
};
const size_t gfx_export_kind_count = sizeof gfx_export_kinds / sizeof gfx_export_kinds[0];

namespace {

// Whether `name` (len bytes) ends with `ext` (a dot and lower-case letters), in any case, with
// at least one more character before it: ".gif" alone names no file of its own.
bool ends_with_ext(const char *name, size_t len, const char *ext)
{
    size_t n = strlen(ext);
    const char *slash = strrchr(name, '/');
    size_t base = slash ? (size_t)(slash - name) + 1 : 0;
    if (len < base + n + 1) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[len - n + i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

} // namespace

const gfx_export_kind *gfx_export_find(const char *name)
{
    if (!name || !*name) return nullptr;
    size_t len = strlen(name);
    for (size_t i = 0; i < gfx_export_kind_count; ++i) {
        const gfx_export_kind *k = &gfx_export_kinds[i];
        if (!ends_with_ext(name, len, k->ending)) continue;
        // A name with a sequence's ending and no number field is no other format's either.
        return !k->sequence || gfx_parse_sequence(name, nullptr) ? k : nullptr;
    }
    return nullptr;
}

std::string gfx_export_names(const char *file)
{
    std::string names[sizeof gfx_export_kinds / sizeof gfx_export_kinds[0]];
    size_t n = 0;
    for (const gfx_export_kind &k : gfx_export_kinds)
        if (!k.sequence) names[n++] = std::string(file) + k.ending;
    for (const gfx_export_kind &k : gfx_export_kinds)
        if (k.sequence) names[n++] = std::string("a %d pattern ending in ") + k.ending;
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) list += i + 1 == n ? " or " : ", ";
        list += names[i];
    }
    return list;
}
