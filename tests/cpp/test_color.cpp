// Internal checks of quillmar_color that the Python module cannot observe: the
// derived CAM16 viewing values and the integrity of the embedded registry.
// Prints one line per failure and exits non-zero if there was any.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "color/colorspace.hpp"
#include "color/lut.hpp"
#include "color/registry.hpp"
#include "core/errors.hpp"

using namespace quillmar;

static int failures = 0;

static void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

static void near(double got, double want, double tol, const char* what) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s = %.9g, expected %.9g +- %g", what, got, want, tol);
    check(std::fabs(got - want) <= tol, buf);
}

int main() {
    const color::Cam16Viewing& v = color::cam16_viewing();
    near(v.D, 0.886078, 5e-7, "D");
    near(v.F_L, 0.584804, 5e-7, "F_L");
    near(v.N_bb, 1.000304, 5e-7, "N_bb");
    near(v.N_cb, 1.000304, 5e-7, "N_cb");
    near(v.z, 1.927214, 5e-7, "z");
    near(v.A_w, 34.8662, 5e-5, "A_w");
    near(v.n, 0.2, 0.0, "n");

    const auto data = color::colormap_data();
    check(data.size() == 122 * color::TABLE_BYTES, "data block is 93,696 bytes");
    std::set<uint32_t> offsets;
    for (std::size_t i = 0; i < color::COLORMAP_COUNT; ++i) {
        const auto& r = color::COLORMAP_RECORDS[i];
        offsets.insert(r.offset);
        check(r.offset % color::TABLE_BYTES == 0 && r.offset + color::TABLE_BYTES <= data.size(),
              std::string("offset of ") + r.name);
        if (i > 0)
            check(std::strcmp(color::COLORMAP_RECORDS[i - 1].name, r.name) < 0,
                  std::string("byte order before ") + r.name);
    }
    check(offsets.size() == 122, "122 distinct tables");

    // A 4-byte lut holds entry 0 only: the first value needing entry 1 is reported.
    const std::vector<double> values = {0.0, NAN, 0.0, 1.0, 1.0};
    std::vector<uint16_t> out(values.size());
    try {
        color::map_color_indices(values, 4, "linear", 0.0, 1.0, out);
        check(false, "short lut raises");
    } catch (const core::ValueError& e) {
        check(std::strstr(e.what(), "(value 3)") != nullptr, std::string("short lut message: ") + e.what());
    }

    // sRGB colours survive the round trips through Lab, Oklab and CAM16-UCS: a lattice
    // of 86^3 colours (channels 0, 3, ..., 255) keeps the run short.
    std::size_t lab_bad = 0, oklab_bad = 0, cam_bad = 0;
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 3) {
                const color::Packed c = color::pack(static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                                    static_cast<uint8_t>(b));
                lab_bad += color::lab_to_srgb(color::srgb_to_lab(c)) != c;
                oklab_bad += color::oklab_to_srgb(color::srgb_to_oklab(c)) != c;
                cam_bad += color::cam16ucs_to_srgb(color::srgb_to_cam16ucs(c)) != c;
            }
    check(lab_bad == 0, "Lab round trip fails for " + std::to_string(lab_bad) + " colours");
    check(oklab_bad == 0, "Oklab round trip fails for " + std::to_string(oklab_bad) + " colours");
    check(cam_bad == 0, "CAM16-UCS round trip fails for " + std::to_string(cam_bad) + " colours");

    if (failures == 0) std::printf("all colour checks passed\n");
    return failures == 0 ? 0 : 1;
}
