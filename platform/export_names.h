// export_names.h: the names an export writes, and whether one of them is a file the run reads.
//
// An export writes one file of the name given, or a picture sequence whose names are made from
// one printf-style number field in the file-name part (%d, %05d, %3i, %u: frame n's name has n
// in that field, from 1). The export is written under a temporary name and renamed to these
// names when it is finished, so a name that is the drawlog or the colour table would replace
// that file:
//     if (gfx_export_replaces("run.gif", "run.gif", &hit)) ...refuse the export...
#pragma once

#include <cstddef>
#include <string>

// The number field of a sequence's name: the bytes [start, end) of the name, padded to width
// with zeros or spaces.
struct gfx_sequence_field {
    size_t start, end;
    int width;
    bool zero_pad;
};

// True when name is a picture sequence's: exactly one '%' in the whole name, in its file-name
// part, starting a field of optional '0' flags, optional width digits (at most 255) and d, i
// or u. field (may be null) is set to the field's place.
bool gfx_parse_sequence(const char *name, gfx_sequence_field *field);

// Frame n's name in the sequence: the field filled in as printf would fill it.
std::string gfx_sequence_name(const std::string &name, const gfx_sequence_field &field, long n);

// True when finishing an export named export_name would replace the file that input names
// (after its symbolic links): the export's name, or one of its sequence's names, is that
// file's own entry in its folder. *hit is set to the export's name that would replace it.
// A name that names no file is never replaced.
bool gfx_export_replaces(const char *export_name, const char *input, std::string *hit);
