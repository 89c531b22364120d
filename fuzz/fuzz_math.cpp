// Random-input driver for the math engine: labels built from TeX tokens, braces,
// scripts and stray bytes, typeset, measured and turned into scene nodes. Built
// as a standalone program (a time budget and a seed); the same entry point
// serves libFuzzer when built with clang's -fsanitize=fuzzer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "math/nodes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* font : {"body", "sans", "stix"}) {
        quillmar::math::measure_math(text, 10.0f, font);
        quillmar::math::math_unknown_commands(text, 7.5f, font);
    }
    quillmar::math::math_nodes(3.0, 4.0, text, 12.0f, quillmar::core::Color{0, 0, 0, 255}, "body");
    return 0;
}

#ifndef QM_LIBFUZZER
namespace {

const char* const TOKENS[] = {
    "$", "\\$", "{", "}", "^", "_", " ", "x", "1", "+", "-", "=", "(", ")", "[", "]", "|", "\\frac", "\\sqrt",
    "\\left", "\\right", "\\sum", "\\int", "\\limits", "\\nolimits", "\\displaystyle", "\\textstyle", "\\text{",
    "\\mathrm{", "\\mathbf{", "\\mathbb{", "\\mathcal{", "\\operatorname{", "\\begin{matrix}", "\\end{matrix}",
    "\\begin{pmatrix}", "&", "\\\\", "\\hat", "\\overline", "\\color{red}", "\\textcolor{blue}{", "\\binom",
    "\\alpha", "\\unknowncmd", "\\", "\\{", "\\}", "\\langle", ".", "\xce\xb1", "\xe2\x88\x91", "\xf0\x9d\x90\x80",
    "\xff", "\xc3", "\x00", "\\sqrt[", "\\overset", "\\stackrel", "\\mathop{", "\\,", "\\;", "\\!", "\\quad",
};

std::string random_label(std::mt19937_64& rng) {
    std::string s;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, rng() % 8 == 0 ? 4000 : 60)(rng);
    constexpr std::size_t NT = sizeof(TOKENS) / sizeof(TOKENS[0]);
    for (std::size_t i = 0; i < n; ++i) {
        const char* t = TOKENS[rng() % NT];
        if (t[0] == '\0') s.push_back('\0');
        else s += t;
        // now and then a long run of one opener: deep nesting
        if (rng() % 200 == 0) {
            const std::string open = rng() % 2 ? "{" : "\\frac{";
            for (int k = int(rng() % 600); k > 0; --k) s += open;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long long runs = 0;
    std::string label;
    try {
        while (std::chrono::steady_clock::now() < end) {
            label = random_label(rng);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(label.data()), label.size());
            ++runs;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_math: seed %llu run %llu threw: %s\n", (unsigned long long)seed, runs, e.what());
        return 1;
    }
    std::printf("fuzz_math: %llu runs, seed %llu\n", runs, (unsigned long long)seed);
    return 0;
}
#endif
