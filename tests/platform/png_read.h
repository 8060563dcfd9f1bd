// png_read.h: decodes a PNG file to 0xRRGGBB pixels with libpng, for comparing pictures in tests.
//
//     png_picture p = png_read_rgb(path);   // p.ok false when the file is no readable PNG
#pragma once

#include <cstdint>
#include <png.h>
#include <string>
#include <vector>

struct png_picture {
    bool ok = false;
    int width = 0, height = 0;
    int color_type = -1;          // as stored in the file (PNG_COLOR_TYPE_PALETTE, ...)
    std::vector<uint32_t> rgb;    // width * height pixels, row by row
};

inline png_picture png_read_rgb(const std::string &path)
{
    png_picture p;
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
    p.color_type = (img.format & PNG_FORMAT_FLAG_COLORMAP) ? PNG_COLOR_TYPE_PALETTE : -1;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, bytes.data(), 0, nullptr)) {
        png_image_free(&img);
        return p;
    }
    p.width = (int)img.width;
    p.height = (int)img.height;
    p.rgb.resize((size_t)p.width * p.height);
    for (size_t i = 0; i < p.rgb.size(); ++i)
        p.rgb[i] = (uint32_t)bytes[3 * i] << 16 | (uint32_t)bytes[3 * i + 1] << 8 | bytes[3 * i + 2];
    p.ok = true;
    return p;
}

// Rows [top, bottom) of two pictures of the same size are the same pixels.
inline bool png_same_rows(const png_picture &a, const png_picture &b, int top, int bottom)
{
    if (!a.ok || !b.ok || a.width != b.width || a.height != b.height) return false;
    for (size_t k = (size_t)top * a.width; k < (size_t)bottom * a.width; ++k)
        if (a.rgb[k] != b.rgb[k]) return false;
    return true;
}
