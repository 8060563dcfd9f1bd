// export.cpp: the export sink: the screen recorded after every frame into an animated GIF, a
// sequence of PNG pictures or a video (see export.h for the formats and the promises).
//
// The formats are known here; recording them follows in this file.
#include "export.h"

#include <charconv>
#include <cstring>

namespace {

// The one integer field of a picture-sequence name: name = prefix, the number, suffix.
struct seq_field {
    size_t start, end;     // the field's bytes: name[start, end)
    int width;             // the least number of characters of the number
    bool zero_pad;         // padded with '0' (else with blanks, as printf does)
};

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

// A name of a picture sequence: exactly one '%' in the whole name, in its file-name part,
// starting a field of optional '0' flags, optional width digits and d, i or u.
bool parse_sequence(const char *name, seq_field *field)
{
    const char *pct = strchr(name, '%');
    if (!pct || strchr(pct + 1, '%')) return false;
    const char *slash = strrchr(name, '/');
    if (slash && slash > pct) return false; // the field is in a folder's name
    const char *p = pct + 1;
    bool zero = false;
    while (*p == '0') {
        zero = true;
        ++p;
    }
    int width = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > digits) {
        // A width beyond any file name's length is refused as no field at all.
        auto r = std::from_chars(digits, p, width);
        if (r.ec != std::errc() || width > 255) return false;
    }
    if (*p != 'd' && *p != 'i' && *p != 'u') return false;
    if (field) *field = {(size_t)(pct - name), (size_t)(p + 1 - name), width, zero};
    return true;
}

} // namespace

gfx_export_format gfx_export_format_of(const char *name)
{
    if (!name || !*name) return GFX_EXPORT_UNKNOWN;
    size_t len = strlen(name);
    if (ends_with_ext(name, len, ".png"))
        return parse_sequence(name, nullptr) ? GFX_EXPORT_PNG_SEQUENCE : GFX_EXPORT_UNKNOWN;
    if (ends_with_ext(name, len, ".gif")) return GFX_EXPORT_GIF;
    if (ends_with_ext(name, len, ".mkv")) return GFX_EXPORT_MKV;
    if (ends_with_ext(name, len, ".mp4")) return GFX_EXPORT_MP4;
    if (ends_with_ext(name, len, ".webm")) return GFX_EXPORT_WEBM;
    return GFX_EXPORT_UNKNOWN;
}

int gfx_export_begin(const gfx_export_spec *, char *reason, size_t reason_size)
{
    // Recording is not built yet: every export is refused with a reason the user can read.
    static const char text[] = "recording is not available yet";
    if (reason && reason_size) {
        size_t n = sizeof text - 1 < reason_size - 1 ? sizeof text - 1 : reason_size - 1;
        memcpy(reason, text, n);
        reason[n] = '\0';
    }
    return -1;
}

long gfx_export_frames(void) { return 0; }
