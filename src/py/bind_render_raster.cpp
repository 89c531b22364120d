// Raster exports: Scene.to_png, scenes_to_gif and scenes_to_apng.
#include <vector>

#include "py/binder.hpp"
#include "render_raster/export.hpp"

namespace quillmar::py {
namespace {

// An unsigned 16-bit argument (delays): read as u32, then range-checked.
bool conv_u16(PyObject* o, const char* name, uint16_t& out) {
    if (o == nullptr) return true;
    uint32_t v = 0;
    if (!arg(o, name, v)) return false;
    if (v > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = uint16_t(v);
    return true;
}

// The scenes of an animation, each with a shared borrow for the whole call (the
// arguments hold their references).
class BorrowedScenes {
public:
    bool take(const std::vector<SceneRef>& scenes) {
        for (const SceneRef& s : scenes) {
            SharedBorrow b(reinterpret_cast<PyObject*>(s.get()));
            if (!b.ok()) return false;
            borrows_.push_back(std::move(b));
            models_.push_back(&s.get()->scene);
        }
        return true;
    }
    const std::vector<const core::Scene*>& models() const { return models_; }

private:
    std::vector<SharedBorrow> borrows_;
    std::vector<const core::Scene*> models_;
};

PyObject* bytes_of(const std::vector<uint8_t>& v) { return to_py_bytes(v.data(), v.size()); }

// Encodes the frames with the lock released, every scene borrowed for reading.
template <class Encode>
PyObject* encode_frames(const std::vector<SceneRef>& scenes, Encode encode) {
    if (scenes.empty()) {
        PyErr_SetString(PyExc_ValueError, "animation needs at least one frame");
        return nullptr;
    }
    BorrowedScenes held;
    if (!held.take(scenes)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::vector<uint8_t> out = released([&] { return encode(held.models()); });
        return bytes_of(out);
    });
}

PyObject* py_to_png(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.to_png()", {"dpi", "transparent"}, 0};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    double dpi = 200.0;
    bool transparent = false;
    if (!arg(a[0], "dpi", dpi) || !arg(a[1], "transparent", transparent)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        std::vector<uint8_t> png =
            released([&] { return render_raster::scene_to_png(scene->scene, dpi, transparent); });
        return bytes_of(png);
    });
}

PyObject* py_scenes_to_gif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"scenes_to_gif()", {"scenes", "scale", "delay_cs", "infinite"}, 3};
    PyObject* a[4];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<SceneRef> scenes;
    double scale = 1.0;
    uint16_t delay_cs = 0;
    bool infinite = true;
    if (!arg(a[0], "scenes", scenes) || !arg(a[1], "scale", scale) || !conv_u16(a[2], "delay_cs", delay_cs) ||
        !arg(a[3], "infinite", infinite))
        return nullptr;
    return encode_frames(scenes, [&](const std::vector<const core::Scene*>& frames) {
        return render_raster::scenes_to_gif(frames, scale, delay_cs, infinite);
    });
}

PyObject* py_scenes_to_apng(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"scenes_to_apng()", {"scenes", "dpi", "delay_num", "delay_den", "infinite"}, 4};
    PyObject* a[5];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<SceneRef> scenes;
    double dpi = 72.0;
    uint16_t num = 0, den = 0;
    bool infinite = true;
    if (!arg(a[0], "scenes", scenes) || !arg(a[1], "dpi", dpi) || !conv_u16(a[2], "delay_num", num) ||
        !conv_u16(a[3], "delay_den", den) || !arg(a[4], "infinite", infinite))
        return nullptr;
    return encode_frames(scenes, [&](const std::vector<const core::Scene*>& frames) {
        return render_raster::scenes_to_apng(frames, dpi, num, den, infinite);
    });
}

}  // namespace

QM_METHOD(to_png, py_to_png,
          "to_png($self, dpi=200.0, transparent=False)\n--\n\n"
          "The scene as a PNG file (bytes): 8-bit RGBA rendered at `dpi` (72 when not a\n"
          "positive finite number), on a white page or, with `transparent`, on a\n"
          "transparent one. The pHYs chunk records the resolution.");

QM_FUNCTION(scenes_to_gif, py_scenes_to_gif,
            "scenes_to_gif(scenes, scale, delay_cs, infinite=True)\n--\n\n"
            "An animated GIF (bytes) with one frame per scene, rendered at `scale` device\n"
            "pixels per point, each shown for `delay_cs` hundredths of a second. Frames with\n"
            "at most 256 colours keep them exactly, others are quantised with NeuQuant.\n"
            "`infinite` loops the animation forever; otherwise it plays once.");

QM_FUNCTION(scenes_to_apng, py_scenes_to_apng,
            "scenes_to_apng(scenes, dpi, delay_num, delay_den, infinite=True)\n--\n\n"
            "An animated PNG (bytes) with one full-colour frame per scene, rendered at `dpi`,\n"
            "each shown for delay_num / delay_den seconds. `infinite` loops the animation\n"
            "forever; otherwise it plays once.");

}  // namespace quillmar::py
