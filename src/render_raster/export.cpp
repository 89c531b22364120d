/*
 * Turns rendered scenes into raster files: a PNG from one scene, and animations as APNG or GIF.
 * Scenes are drawn by render_pixmap at dpi / 72 scale, and a dpi that is not finite or not
 * positive counts as 72. Animations go a window of frames at a time: each window is rendered in
 * parallel, checked against the first frame's size, compressed or quantised in parallel, written
 * in order, and its buffers freed. A validation failure waits in a Deferred so the remaining
 * scenes are still rendered, because rendering errors thrown by render_window take precedence over
 * it.
 */
#include "render_raster/export.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "codec/png.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "render_raster/neuquant.hpp"
#include "render_raster/render.hpp"

namespace quillmar::render_raster {

namespace {

// 144 dpi gives scale 2; zero, negative, NaN or infinite dpi fall back to 72, scale 1.
double effective_dpi(double dpi) { return (std::isfinite(dpi) && dpi > 0) ? dpi : 72.0; }

// Keeps the first failure message of concurrent tasks; later tasks skip their work.
class FirstFailure {
public:
    // Relaxed ordering is enough because the flag only lets tasks skip work early; the message
    // itself is guarded by the mutex.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Runs f, recording a ValueError instead of letting it escape.
    template <class F>
    void run(F&& f) {
        // Tasks that start after a failure do nothing, so their output slots stay
        // default-constructed.
        if (failed()) return;
        // Only core::ValueError is caught; any other exception propagates out of run.
        try {
            f();
        } catch (const core::ValueError& e) {
            record(e.what());
        }
    }
    void record(const std::string& msg) {
        std::lock_guard<std::mutex> g(m_);
        // Only the first message is kept; later failures just set the flag.
        if (!msg_) msg_ = msg;
        failed_.store(true, std::memory_order_relaxed);
    }
    void rethrow() const {
        // Does nothing when no task failed.
        if (msg_) throw core::ValueError(*msg_);
    }

private:
    std::mutex m_;
    std::optional<std::string> msg_;
    std::atomic<bool> failed_{false};
};

void put_u32(uint8_t* p, uint32_t v) {
    // Writes v big-endian, the byte order of PNG chunk fields.
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

}  // namespace

void unpremultiply(PixelBuffer& rgba) {
    const std::size_t n = rgba.size() / 4;
    constexpr std::size_t CHUNK = 1 << 16;
    // Pixels are split into chunks of 65536 that run as parallel tasks; chunk k covers pixels from
    // k * CHUNK up to the smaller of n and the next chunk's start.
    core::parallel_for((n + CHUNK - 1) / CHUNK, [&](std::size_t k) {
        uint8_t* p = rgba.data() + k * CHUNK * 4;
        const std::size_t m = std::min(CHUNK, n - k * CHUNK);
        for (std::size_t i = 0; i < m; ++i, p += 4) {
            const uint8_t a = p[3];
            // Opaque pixels are already straight, and fully transparent ones become black, which
            // avoids dividing by zero.
            if (a == 255) continue;
            if (a == 0) {
                p[0] = p[1] = p[2] = 0;
                continue;
            }
            const double alpha = a / 255.0;
            // Divides by alpha and rounds: a premultiplied 64 at alpha 128 gives 127.5 + 0.5 =
            // 128. The clamp caps any component larger than its alpha at 255.
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(p[c] / alpha + 0.5, 0.0, 255.0));
        }
    });
}

Pixmap scene_to_rgba(const core::Scene& scene, double dpi, bool transparent) {
    Pixmap pm = render_pixmap(scene, transparent, effective_dpi(dpi) / 72.0);
    // an opaque page has only opaque pixels: premultiplied and straight agree
    if (transparent) unpremultiply(pm.data);
    return pm;
}

std::vector<uint8_t> scene_to_png(const core::Scene& scene, double dpi, bool transparent) {
    const Pixmap pm = scene_to_rgba(scene, dpi, transparent);
    // The dpi is stored in the PNG as pixels per metre, with the same fallback as the rendering
    // scale.
    return codec::encode_png(pm.data.data(), pm.data.size(), pm.width, pm.height,
                             codec::pixels_per_metre(effective_dpi(dpi)));
}

std::vector<Pixmap> render_frames(const std::vector<const core::Scene*>& scenes, double scale) {
    std::vector<Pixmap> frames(scenes.size());
    FirstFailure fail;
    // Each task writes only its own frames[i], so no locking is needed. The first ValueError is
    // rethrown after the loop, so partly filled frames are never returned.
    core::parallel_for(scenes.size(), [&](std::size_t i) {
        fail.run([&] { frames[i] = render_pixmap(*scenes[i], false, scale); });
    });
    fail.rethrow();
    return frames;
}

namespace {

// Animations are rendered and encoded a window of frames at a time, so memory
// holds a few frames whatever their number. Two per worker keeps every worker
// busy while the slowest frame of the window finishes.
std::size_t frame_window() { return std::max<std::size_t>(2, 2 * core::pool_size()); }

// Renders scenes [begin, end) into frames[0, end - begin).
void render_window(const std::vector<const core::Scene*>& scenes, std::size_t begin, std::size_t end, double scale,
                   std::vector<Pixmap>& frames) {
    // clear then resize leaves a fresh default Pixmap in every slot for this window.
    frames.clear();
    frames.resize(end - begin);
    FirstFailure fail;
    core::parallel_for(end - begin, [&](std::size_t i) {
        fail.run([&] { frames[i] = render_pixmap(*scenes[begin + i], false, scale); });
    });
    fail.rethrow();
}

// A failure found after some frames: every scene is still rendered before it is
// reported, because a failing render anywhere takes precedence over it.
struct Deferred {
    std::optional<std::string> msg;
    int rank = 0;  // lower ranks win
    // The message is replaced only when none is held or the new rank is lower, so among equal
    // ranks the first one reported stays.
    void set(int r, std::string m) {
        if (!msg || r < rank) msg = std::move(m), rank = r;
    }
};

}  // namespace

void write_fctl(std::vector<uint8_t>& out, uint32_t sequence, uint32_t width, uint32_t height, uint16_t delay_num,
                uint16_t delay_den) {
    // fcTL data is 26 bytes: sequence number, width, height, x and y offsets, delay numerator and
    // denominator, then dispose and blend operations. The zero-initialised array supplies the
    // offsets.
    uint8_t d[26] = {};
    put_u32(d, sequence);
    put_u32(d + 4, width);
    put_u32(d + 8, height);
    // x and y offsets stay 0
    d[20] = uint8_t(delay_num >> 8), d[21] = uint8_t(delay_num);
    d[22] = uint8_t(delay_den >> 8), d[23] = uint8_t(delay_den);
    d[24] = 0;  // dispose: none
    d[25] = 0;  // blend: source
    codec::write_chunk(out, "fcTL", d, sizeof d);
}

std::vector<uint8_t> scenes_to_apng(const std::vector<const core::Scene*>& scenes, double dpi, uint16_t delay_num,
                                    uint16_t delay_den, bool infinite) {
    // An empty list is rejected before anything is rendered.
    if (scenes.empty()) throw core::ValueError("animation needs at least one frame");
    const double d = effective_dpi(dpi);
    const std::size_t window = frame_window();
    std::vector<Pixmap> frames;
    std::vector<std::vector<uint8_t>> streams;
    std::vector<uint8_t> out, data;
    uint32_t w = 0, h = 0, seq = 0;
    Deferred later;  // a size mismatch (rank 0) or a bad frame buffer (rank 1)
    for (std::size_t begin = 0; begin < scenes.size(); begin += window) {
        const std::size_t end = std::min(scenes.size(), begin + window);
        // Rendering errors escape from here at once and win over any deferred failure.
        render_window(scenes, begin, end, d / 72.0, frames);
        // The first frame fixes the canvas size. The signature, IHDR, pHYs and acTL are written
        // once, before any frame.
        if (begin == 0) {
            w = frames[0].width, h = frames[0].height;
            out.assign(codec::PNG_SIGNATURE, codec::PNG_SIGNATURE + 8);
            codec::write_ihdr(out, w, h);
            codec::write_phys(out, codec::pixels_per_metre(d));
            uint8_t actl[8];
            put_u32(actl, uint32_t(scenes.size()));
            // A play count of 0 repeats forever; 1 plays the animation once.
            put_u32(actl + 4, infinite ? 0 : 1);
            codec::write_chunk(out, "acTL", actl, sizeof actl);
        }
        // Stops at the first mismatch, so the earliest bad frame is the one reported.
        for (std::size_t i = begin; i < end && !later.msg; ++i) {
            const Pixmap& f = frames[i - begin];
            if (f.width != w || f.height != h)
                later.set(0, "every animation frame must be " + std::to_string(w) + " x " + std::to_string(h) +
                                 " px, got " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                                 " at frame " + std::to_string(i));
        }
        // Buffer lengths are checked only when no mismatch was found; if a rank-1 failure is set,
        // the block below keeps scanning later windows for a size mismatch.
        for (std::size_t i = begin; i < end && !later.msg; ++i)
            if (auto e = codec::check_frame_len(frames[i - begin].data.size(), std::size_t(w) * 4, w, h,
                                                "frame " + std::to_string(i)))
                later.set(1, *e);
        if (later.msg) {
            // Keep looking for size mismatches, which are reported before a bad buffer.
            for (std::size_t i = begin; i < end && later.rank > 0; ++i) {
                const Pixmap& f = frames[i - begin];
                if (f.width != w || f.height != h)
                    later.set(0, "every animation frame must be " + std::to_string(w) + " x " + std::to_string(h) +
                                     " px, got " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                                     " at frame " + std::to_string(i));
            }
            continue;  // nothing more is written, but every scene is still rendered
        }
        streams.clear();
        streams.resize(end - begin);
        // Each frame gets its own zlib stream with rows of w * 4 bytes, built in parallel. Its
        // pixel buffer is freed as soon as the stream exists.
        core::parallel_for(end - begin, [&](std::size_t k) {
            streams[k] = codec::frame_zlib(frames[k].data.data(), std::size_t(w) * 4, h);
            PixelBuffer().swap(frames[k].data);
        });
        // Sequence numbers run over fcTL and fdAT chunks alike: 0, then 1, 2 for
        // frame 1, 3, 4 for frame 2, and so on (a frame split over several fdAT
        // chunks, only beyond the chunk size limit, takes one number per chunk).
        for (std::size_t i = begin; i < end; ++i) {
            const std::vector<uint8_t>& z = streams[i - begin];
            write_fctl(out, seq++, w, h, delay_num, delay_den);
            // The first frame doubles as the default image, so its data goes into IDAT chunks,
            // which carry no sequence number.
            if (i == 0) {
                codec::write_idat(out, z);
            } else {
                std::size_t off = 0;
                // The do-while writes at least one fdAT, even for an empty stream. Each chunk
                // starts with its 4-byte sequence number, so it carries at most MAX_CHUNK_DATA - 4
                // bytes of the stream.
                do {
                    std::size_t n = std::min(codec::MAX_CHUNK_DATA - 4, z.size() - off);
                    data.resize(4 + n);
                    put_u32(data.data(), seq++);
                    std::copy(z.begin() + std::ptrdiff_t(off), z.begin() + std::ptrdiff_t(off + n), data.begin() + 4);
                    codec::write_chunk(out, "fdAT", data.data(), data.size());
                    off += n;
                } while (off < z.size());
            }
            // Frees the compressed data once written, so memory holds only one window.
            std::vector<uint8_t>().swap(streams[i - begin]);
        }
    }
    // Reached only after every scene rendered without error; everything written so far is
    // discarded.
    if (later.msg) throw core::ValueError(*later.msg);
    codec::write_chunk(out, "IEND", nullptr, 0);
    return out;
}

GifFrame quantize_frame(const Pixmap& frame) {
    GifFrame out;
    const std::size_t n = std::size_t(frame.width) * frame.height;
    // Copies exactly width * height pixels, which the buffer must hold, and leaves the frame
    // itself unchanged.
    std::vector<uint8_t> px(frame.data.begin(), frame.data.begin() + std::ptrdiff_t(n * 4));
    std::optional<std::array<uint8_t, 4>> transparent;
    // Alpha is made binary, since a GIF pixel is either shown or transparent: any non-zero alpha
    // counts as opaque. The colour of the last fully transparent pixel is kept for the transparent
    // index.
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* p = &px[i * 4];
        if (p[3] != 0) p[3] = 255;
        else transparent = std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
    }
    // Distinct colours, stopping as soon as there are more than 256.
    std::vector<uint32_t> keys;
    keys.reserve(512);
    auto key_of = [](const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    bool exact = true;
    {
        uint32_t last = 0;
        bool have_last = false;
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t k = key_of(&px[i * 4]);
            // keys stays sorted for binary search, and a pixel equal to the one before it is
            // skipped at once.
            if (have_last && k == last) continue;
            last = k, have_last = true;
            auto it = std::lower_bound(keys.begin(), keys.end(), k);
            if (it != keys.end() && *it == k) continue;
            // A 257th distinct colour ends the count: the frame cannot be indexed exactly and goes
            // to NeuQuant.
            if (keys.size() == 256) {
                exact = false;
                break;
            }
            keys.insert(it, k);
        }
    }
    out.indices.resize(n);
    if (exact) {
        // Sorted keys are the palette in ascending (r, g, b, a) order.
        for (uint32_t k : keys) out.palette.push_back({uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
        uint32_t last = 0;
        uint8_t last_idx = 0;
        bool have_last = false;
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t k = key_of(&px[i * 4]);
            // Lookups are cached over runs of equal pixels. lower_bound always finds the exact
            // key, since every pixel's key was inserted.
            if (!have_last || k != last) {
                last_idx = uint8_t(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
                last = k, have_last = true;
            }
            out.indices[i] = last_idx;
        }
        if (transparent) {
            uint32_t k = key_of(transparent->data());
            // The position of the transparent colour in the sorted palette becomes the transparent
            // index.
            out.transparent = int(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
        }
    } else {
        // With more than 256 colours, NeuQuant builds a palette of NETSIZE entries from the
        // pixels.
        NeuQuant nq(px.data(), n, 10);
        for (int i = 0; i < NeuQuant::NETSIZE; ++i) out.palette.push_back(nq.color(i));
        // Neighbouring pixels repeat often: reuse the last answer.
        uint32_t last = 0;
        uint8_t last_idx = 0;
        bool have_last = false;
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t* p = &px[i * 4];
            uint32_t k = key_of(p);
            if (!have_last || k != last) {
                last_idx = uint8_t(nq.index_of(p[0], p[1], p[2], p[3]));
                last = k, have_last = true;
            }
            out.indices[i] = last_idx;
        }
        if (transparent) {
            const auto& t = *transparent;
            // The palette entry index_of picks for the transparent colour becomes the transparent
            // index.
            out.transparent = nq.index_of(t[0], t[1], t[2], t[3]);
        }
    }
    return out;
}

namespace {

int gif_write(GifFileType* gif, const GifByteType* buf, int len) {
    // giflib output callback: appends the bytes to the vector given to EGifOpen as user data and
    // reports all len as written.
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), buf, buf + len);
    return len;
}

struct ColorMap {
    ColorMapObject* map = nullptr;
    explicit ColorMap(const std::vector<std::array<uint8_t, 4>>& palette) {
        // GIF colour tables hold a power of two entries, at least 2. A palette of 5 colours gets 8
        // entries, the last 3 black; an empty palette gets 2 black ones.
        int size = 2;
        while (size < int(palette.size())) size *= 2;
        std::vector<GifColorType> colors(std::size_t(size), GifColorType{0, 0, 0});
        for (std::size_t i = 0; i < palette.size(); ++i)
            colors[i] = GifColorType{palette[i][0], palette[i][1], palette[i][2]};
        map = GifMakeMapObject(size, colors.data());
        // A failed allocation becomes std::bad_alloc. The destructor frees the map, and copying is
        // disabled so the map is freed only once.
        if (!map) throw std::bad_alloc();
    }
    ~ColorMap() { GifFreeMapObject(map); }
    ColorMap(const ColorMap&) = delete;
    ColorMap& operator=(const ColorMap&) = delete;
};

// A null from GifErrorString is replaced by a fallback text.
std::string gif_error(GifFileType* gif) { return GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "unknown error"; }

}  // namespace

std::vector<uint8_t> scenes_to_gif(const std::vector<const core::Scene*>& scenes, double scale, uint16_t delay_cs,
                                   bool infinite) {
    if (scenes.empty()) throw core::ValueError("animation needs at least one frame");
    const std::size_t window = frame_window();
    std::vector<Pixmap> frames;
    std::vector<GifFrame> quantized;
    std::vector<uint8_t> out;
    int err = 0;
    GifFileType* gif = nullptr;
    // Closer closes the handle on any exit that leaves gif set, thrown errors included. It holds a
    // reference, so clearing gif before the final close prevents a second close.
    struct Closer {
        GifFileType*& g;
        ~Closer() {
            if (g) EGifCloseFile(g, nullptr);
        }
    } closer{gif};
    uint32_t w = 0, h = 0;
    Deferred later;  // the GIF size limit (rank 0) or a size mismatch (rank 1)
    for (std::size_t begin = 0; begin < scenes.size(); begin += window) {
        const std::size_t end = std::min(scenes.size(), begin + window);
        render_window(scenes, begin, end, scale, frames);
        if (begin == 0) {
            w = frames[0].width, h = frames[0].height;
            // GIF stores sizes in 16 bits, so a larger canvas is refused, but only after every
            // scene is rendered.
            if (w > 65535 || h > 65535)
                later.set(0, "a GIF frame can be at most 65535 x 65535 px; this animation is " + std::to_string(w) +
                                 " x " + std::to_string(h) +
                                 ". Reduce the figure size or the dpi, or save an APNG (`.png`), which has no such "
                                 "limit.");
        }
        if (later.msg) continue;  // nothing more is written, but every scene is still rendered
        quantized.clear();
        quantized.resize(end - begin);
        FirstFailure fail;
        // Each task checks its frame against the first frame's size, quantises it and frees its
        // pixels; the first mismatch becomes a rank-1 deferred failure.
        core::parallel_for(end - begin, [&](std::size_t i) {
            fail.run([&] {
                if (frames[i].width != w || frames[i].height != h)
                    throw core::ValueError("every animation frame must be " + std::to_string(w) + " x " +
                                           std::to_string(h) + " px, got " + std::to_string(frames[i].width) + " x " +
                                           std::to_string(frames[i].height));
                quantized[i] = quantize_frame(frames[i]);
                PixelBuffer().swap(frames[i].data);
            });
        });
        try {
            fail.rethrow();
        } catch (const core::ValueError& e) {
            later.set(1, e.what());
            continue;
        }
        if (begin == 0) {
            // The encoder opens only after the first window passed its checks, and it writes into
            // out through gif_write.
            gif = EGifOpen(&out, gif_write, &err);
            if (!gif) throw std::bad_alloc();
            // Selects the GIF89a header, which the graphics control and application extensions
            // need.
            EGifSetGifVersion(gif, true);
            // An empty global palette (two black entries); every frame has its own.
            {
                ColorMap global(std::vector<std::array<uint8_t, 4>>{});
                // Colour resolution 1 and background index 0 go with the empty global table.
                if (EGifPutScreenDesc(gif, int(w), int(h), 1, 0, global.map) == GIF_ERROR)
                    throw core::ValueError("GIF frame write failed: " + gif_error(gif));
            }
            if (infinite) {
                // This application extension with a loop count of 0 asks viewers to repeat the
                // animation forever.
                static const GifByteType app[11] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
                static const GifByteType loop[3] = {1, 0, 0};
                if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
                    EGifPutExtensionBlock(gif, 11, app) == GIF_ERROR ||
                    EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
                    throw core::ValueError("GIF repeat write failed: " + gif_error(gif));
            }
        }
        for (GifFrame& f : quantized) {
            GraphicsControlBlock gcb{};
            // The previous frame is left in place (no disposal), the delay is in hundredths of a
            // second, and the transparent index is set only when the frame has one.
            gcb.DisposalMode = DISPOSE_DO_NOT;
            gcb.UserInputFlag = false;
            gcb.DelayTime = delay_cs;
            gcb.TransparentColor = f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR;
            GifByteType ext[4];
            std::size_t len = EGifGCBToExtension(&gcb, ext);
            // The local table lives only through this iteration, while the descriptor and lines
            // are written.
            ColorMap local(f.palette);
            bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(len), ext) != GIF_ERROR &&
                      EGifPutImageDesc(gif, 0, 0, int(w), int(h), false, local.map) != GIF_ERROR;
            // Rows are written top to bottom, w indices each, stopping at the first failure.
            for (uint32_t y = 0; ok && y < h; ++y)
                ok = EGifPutLine(gif, f.indices.data() + std::size_t(y) * w, int(w)) != GIF_ERROR;
            if (!ok) throw core::ValueError("GIF frame write failed: " + gif_error(gif));
            // Frees the indices once the frame is written.
            std::vector<uint8_t>().swap(f.indices);
        }
    }
    // A deferred failure is thrown before closing, and Closer then closes the open encoder.
    if (later.msg) throw core::ValueError(*later.msg);
    GifFileType* g = gif;
    // gif is cleared first so Closer never closes it again, whatever the result.
    gif = nullptr;
    // Closing writes the trailer, so the error code is read from err rather than from the closed
    // handle.
    if (EGifCloseFile(g, &err) == GIF_ERROR)
        throw core::ValueError(std::string("GIF frame write failed: ") +
                               (GifErrorString(err) ? GifErrorString(err) : "unknown error"));
    return out;
}

}  // namespace quillmar::render_raster
