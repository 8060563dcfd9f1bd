// export_names.cpp: the names an export writes (see export_names.h).
#include "export_names.h"

#include "export.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

bool gfx_parse_sequence(const char *name, gfx_sequence_field *field)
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

std::string gfx_sequence_name(const std::string &name, const gfx_sequence_field &field, long n)
{
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    size_t len = (size_t)(r.ptr - digits);
    std::string s = name.substr(0, field.start);
    if ((size_t)field.width > len) s.append((size_t)field.width - len, field.zero_pad ? '0' : ' ');
    s.append(digits, len);
    s += name.substr(field.end);
    return s;
}

namespace {

// The folder part of a name ("." when it has none, "/" for a name just under the root) and the
// offset of its file-name part.
std::string folder_of(const std::string &name, size_t *base)
{
    size_t slash = name.rfind('/');
    *base = slash == std::string::npos ? 0 : slash + 1;
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The frame number whose name in the sequence is `entry`, or 0 when no frame's is.
long sequence_number(const std::string &pattern, const gfx_sequence_field &field, size_t base, const std::string &entry)
{
    const std::string prefix = pattern.substr(base, field.start - base), suffix = pattern.substr(field.end);
    if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    size_t k = 0;
    while (k < middle.size() && middle[k] == ' ') ++k;
    long n = 0;
    auto r = std::from_chars(middle.data() + k, middle.data() + middle.size(), n);
    if (r.ec != std::errc() || r.ptr != middle.data() + middle.size() || n < 1) return 0;
    // Only the name printf makes of n: "007" is frame 7's name for %03d, not for %d.
    const std::string made = gfx_sequence_name(pattern, field, n);
    return made.compare(base, std::string::npos, entry) == 0 ? n : 0;
}

} // namespace

bool gfx_export_replaces(const char *export_name, const char *input, std::string *hit)
{
    // The input's own entry: its name after every symbolic link, since a link in the export's
    // place would be replaced and the file it points to kept.
    char *real = realpath(input, nullptr);
    if (!real) return false;
    const std::string file = real;
    free(real);
    size_t file_base = 0, export_base = 0;
    const std::string pattern = export_name;
    if (!same_file(folder_of(file, &file_base), folder_of(pattern, &export_base))) return false;
    const std::string entry = file.substr(file_base);
    gfx_sequence_field field = {};
    const gfx_export_kind *kind = gfx_export_find(export_name);
    if (kind && kind->sequence && gfx_parse_sequence(export_name, &field)) {
        const long n = sequence_number(pattern, field, export_base, entry);
        if (n == 0) return false;
        if (hit) *hit = gfx_sequence_name(pattern, field, n);
        return true;
    }
    if (pattern.compare(export_base, std::string::npos, entry) != 0) return false;
    if (hit) *hit = pattern;
    return true;
}
