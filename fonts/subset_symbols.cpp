// Build-time tool: cuts a font down to the code points listed in a ranges file with
// HarfBuzz's subsetter. Usage: subset_symbols INPUT RANGES OUTPUT
#include <hb-subset.h>
#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

static int fail(const std::string& msg) {
    std::fprintf(stderr, "subset_symbols: %s\n", msg.c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: subset_symbols INPUT RANGES OUTPUT");
    std::ifstream ranges(argv[2]);
    if (!ranges) return fail(std::string("cannot read ") + argv[2]);

    hb_blob_t* blob = hb_blob_create_from_file_or_fail(argv[1]);
    if (!blob) return fail(std::string("cannot read ") + argv[1]);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);

    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    if (!input) return fail("out of memory");
    hb_set_t* unicodes = hb_subset_input_unicode_set(input);
    std::string line;
    while (std::getline(ranges, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto dash = line.find('-');
        unsigned long lo = std::strtoul(line.substr(0, dash).c_str(), nullptr, 16);
        unsigned long hi = dash == std::string::npos ? lo : std::strtoul(line.substr(dash + 1).c_str(), nullptr, 16);
        if (hi < lo || hi > 0x10FFFF) return fail("bad range: " + line);
        hb_set_add_range(unicodes, static_cast<hb_codepoint_t>(lo), static_cast<hb_codepoint_t>(hi));
    }

    // Keep the .notdef box and glyph names; the math engine reads MATH data from the
    // math faces only, so this face carries none.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NOTDEF_OUTLINE | HB_SUBSET_FLAGS_GLYPH_NAMES);
    hb_set_add(hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG), HB_TAG('M', 'A', 'T', 'H'));

    hb_face_t* sub = hb_subset_or_fail(face, input);
    hb_subset_input_destroy(input);
    hb_face_destroy(face);
    if (!sub) return fail(std::string("subsetting failed for ") + argv[1]);
    hb_blob_t* out = hb_face_reference_blob(sub);
    unsigned len = 0;
    const char* data = hb_blob_get_data(out, &len);
    std::ofstream f(argv[3], std::ios::binary);
    f.write(data, len);
    bool ok = static_cast<bool>(f);
    hb_blob_destroy(out);
    hb_face_destroy(sub);
    if (!ok) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}
