// Raster exports: Scene.to_png, scenes_to_gif and scenes_to_apng.
#include <atomic>
#include <new>
#include <vector>

#include "py/binder.hpp"
#include "render_raster/export.hpp"

namespace quillmar::py {
namespace {

// An unsigned 16-bit argument (delays): read as u32, then range-checked.
bool conv_u16(PyObject* o, const char* name, uint16_t& out) {
    // A null pointer means the argument was not passed (bind leaves unpassed slots null), so `out`
    // keeps the caller's default and the call succeeds.
    if (o == nullptr) return true;
    uint32_t v = 0;
    // Reading as u32 first lets one range check raise the same OverflowError text the integer
    // conversions use; e.g. 70000 converts as a u32 but then fails the 0xFFFF test.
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
    // Borrows each scene in argument order; at the first scene that is mutably borrowed it returns
    // false with RuntimeError already set, and the borrows taken so far are released when this
    // object is destroyed.
    bool take(const std::vector<SceneRef>& scenes) {
        for (const SceneRef& s : scenes) {
            SharedBorrow b(reinterpret_cast<PyObject*>(s.get()));
            // A failed borrow means another thread holds this scene exclusively.
            if (!b.ok()) return false;
            borrows_.push_back(std::move(b));
            // A model pointer is stored only after its borrow succeeded, so every pointer handed
            // to an encoder refers to a scene held for reading.
            models_.push_back(&s.get()->scene);
        }
        return true;
    }
    const std::vector<const core::Scene*>& models() const { return models_; }

private:
    // One shared borrow per scene, held until this object goes out of scope.
    std::vector<SharedBorrow> borrows_;
    // The scenes' models in argument order, which is the frame order the encoders receive.
    std::vector<const core::Scene*> models_;
};

PyObject* bytes_of(const std::vector<uint8_t>& v) { return to_py_bytes(v.data(), v.size()); }

// Encodes the frames with the lock released, every scene borrowed for reading.
template <class Encode>
PyObject* encode_frames(const std::vector<SceneRef>& scenes, Encode encode) {
    // An empty sequence is rejected before any borrow or encoding, so the encoders always get at
    // least one frame.
    if (scenes.empty()) {
        PyErr_SetString(PyExc_ValueError, "animation needs at least one frame");
        return nullptr;
    }
    BorrowedScenes held;
    if (!held.take(scenes)) return nullptr;
    // held is declared before this call and destroyed after it returns, so every scene stays
    // borrowed while the encoder runs without the interpreter lock.
    return guarded([&]() -> PyObject* {
        // The encoder sees only plain model pointers; the bytes object is built after released
        // returns, since creating Python objects needs the lock.
        std::vector<uint8_t> out = released([&] { return encode(held.models()); });
        return bytes_of(out);
    });
}

// The raster exports' shared arguments (dpi, transparent) and borrow; `make`
// runs without the interpreter lock and `wrap` builds the result with it.
template <class Make, class Wrap>
PyObject* raster_export(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                        Make&& make, Wrap&& wrap) {
    // One slot per signature name in order: a[0] is dpi, a[1] is transparent; slots left null keep
    // the defaults below.
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    // Defaults used when the argument is omitted: 200 dpi and an opaque white page.
    double dpi = 200.0;
    bool transparent = false;
    if (!arg(a[0], "dpi", dpi) || !arg(a[1], "transparent", transparent)) return nullptr;
    // Arguments are converted before the scene is borrowed, so a conversion error never touches
    // the borrow count.
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    // make gets the scene model, dpi and the transparent flag without the lock; wrap turns its
    // result into a Python object once the lock is back; the borrow covers both steps because it
    // lives until this function returns.
    return guarded([&]() -> PyObject* { return wrap(released([&] { return make(scene->scene, dpi, transparent); })); });
}

PyObject* py_to_png(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Required count 0: both parameters are optional.
    static const Signature sig{"Scene.to_png()", {"dpi", "transparent"}, 0};
    return raster_export(sig, self, args, nargs, kw, render_raster::scene_to_png,
                         [](const std::vector<uint8_t>& png) { return bytes_of(png); });
}

PyObject* py_repr_png(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // No parameter names, so any positional or keyword argument is a TypeError; a null slot array
    // is allowed because bind writes no slots when there are no names.
    static const Signature sig{"Scene._repr_png_()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        std::vector<uint8_t> png =  // notebook size
            released([&] { return render_raster::scene_to_png(scene->scene, 100.0, false); });
        return bytes_of(png);
    });
}

// ---------------------------------------------------------------- to_rgba

// Owns a rendered pixmap and exports it, read-only, as height x width x 4 bytes;
// to_rgba hands it out wrapped in a memoryview.
struct PyPixels {
    // pm is a C++ object inside memory from tp_alloc: pixels_view constructs it with placement new
    // and pixels_dealloc runs its destructor by hand.
    PyObject_HEAD
    render_raster::Pixmap pm;
    // shape and strides are filled once at creation and every exported view points at them, so
    // they must live as long as the object; e.g. a pixmap 3 wide and 2 high gives shape (2, 3, 4)
    // and strides (12, 4, 1).
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
};

// Serves every buffer request from the object's own pixel storage; a request for write access
// fails with BufferError and view->obj cleared, as the buffer protocol expects on failure.
int pixels_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    PyPixels* p = reinterpret_cast<PyPixels*>(self);
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the pixels of to_rgba are read-only");
        view->obj = nullptr;
        return -1;
    }
    view->buf = p->pm.data.data();
    view->len = static_cast<Py_ssize_t>(p->pm.data.size());
    view->itemsize = 1;
    view->readonly = 1;
    // The format is reported only when requested; a null format means unsigned bytes to consumers
    // anyway.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
    // Without PyBUF_ND the consumer gets a flat 1-D view of len bytes; shape and strides are
    // handed out only when requested.
    const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = nd ? 3 : 1;
    view->shape = nd ? p->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? p->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    // The view holds a new reference, keeping the pixels alive while any export exists.
    view->obj = Py_NewRef(self);
    return 0;
}

void pixels_dealloc(PyObject* self) {
    // The type is read before freeing, because tp_free releases the memory; each instance of a
    // heap type holds a reference to it, dropped last.
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<PyPixels*>(self)->pm.~Pixmap();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot PIXELS_SLOTS[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(pixels_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pixels_dealloc)},
    {Py_tp_doc, const_cast<char*>("Rendered RGBA8 pixels of a scene (read-only buffer).")},
    {0, nullptr},
};
// DISALLOW_INSTANTIATION keeps Python code from making a _Pixels whose Pixmap was never
// constructed; only pixels_view creates them.
PyType_Spec PIXELS_SPEC = {"_quillmar_core._Pixels", static_cast<int>(sizeof(PyPixels)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, PIXELS_SLOTS};
// Made on first use and kept for good, like the module's other types; threads
// racing to make it (no interpreter lock in free-threaded builds) keep the first.
std::atomic<PyObject*> PIXELS_TYPE{nullptr};

PyObject* pixels_type() {
    PyObject* t = PIXELS_TYPE.load(std::memory_order_acquire);
    // Fast path once the type is published; the caller gets a borrowed reference.
    if (t) return t;
    PyObject* made = PyType_FromSpec(&PIXELS_SPEC);
    if (!made) return nullptr;
    // On success this thread's type is published and kept; on failure t now holds the winner's
    // type and the extra one is discarded.
    if (PIXELS_TYPE.compare_exchange_strong(t, made, std::memory_order_acq_rel)) return made;
    Py_DECREF(made);
    return t;
}

// Moves the pixmap into a new _Pixels and returns a memoryview on it; afterwards the only
// reference to the _Pixels is the one held through the memoryview's buffer export.
PyObject* pixels_view(render_raster::Pixmap&& pm) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(pixels_type());
    if (!tp) return nullptr;
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    PyPixels* p = reinterpret_cast<PyPixels*>(self);
    // Placement new into the memory tp_alloc reserved; pixels_dealloc destroys pm, so this must
    // run before the object can be released.
    new (&p->pm) render_raster::Pixmap(std::move(pm));
    p->shape[0] = p->pm.height;
    p->shape[1] = p->pm.width;
    p->shape[2] = 4;
    p->strides[0] = Py_ssize_t(p->pm.width) * 4;
    p->strides[1] = 4;
    p->strides[2] = 1;
    // If this fails, the DECREF below frees the object and its pixels, and null is returned with
    // the error set.
    PyObject* view = PyMemoryView_FromObject(self);
    Py_DECREF(self);  // the view holds it
    return view;
}

PyObject* py_to_rgba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.to_rgba()", {"dpi", "transparent"}, 0};
    // Same arguments and borrow as to_png; the Pixmap from scene_to_rgba is moved into the view
    // object.
    return raster_export(sig, self, args, nargs, kw, render_raster::scene_to_rgba,
                         [](render_raster::Pixmap&& pm) { return pixels_view(std::move(pm)); });
}

PyObject* py_scenes_to_gif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // scenes, scale and delay_cs are required; infinite defaults to True.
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
    // The lambda captures the converted settings by reference; they outlive encode_frames, which
    // returns before this function does.
    return encode_frames(scenes, [&](const std::vector<const core::Scene*>& frames) {
        return render_raster::scenes_to_gif(frames, scale, delay_cs, infinite);
    });
}

PyObject* py_scenes_to_apng(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Four required parameters; only infinite is optional.
    static const Signature sig{"scenes_to_apng()", {"scenes", "dpi", "delay_num", "delay_den", "infinite"}, 4};
    PyObject* a[5];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<SceneRef> scenes;
    double dpi = 72.0;
    // Each delay half goes through conv_u16, so 65536 raises OverflowError instead of wrapping to
    // 0.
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
          "The scene as a PNG file.\n"
          "\n"
          "dpi: pixels per inch: the page of width x height points becomes about\n"
          "  width * dpi / 72 by height * dpi / 72 pixels. A dpi that is not a positive\n"
          "  finite number means 72.\n"
          "transparent: False paints a white page, True leaves it transparent.\n"
          "\n"
          "Returns bytes (8-bit RGBA PNG; its pHYs chunk records the dpi). Runs without\n"
          "the interpreter lock. Raises ValueError when the picture would not fit in\n"
          "memory (reduce the figure size or the dpi), TypeError for a wrong argument\n"
          "type, RuntimeError \"Already mutably borrowed\" while another thread is\n"
          "changing this scene.");

QM_METHOD(to_rgba, py_to_rgba,
          "to_rgba($self, dpi=200.0, transparent=False)\n--\n\n"
          "The pixels to_png would encode, without the PNG round trip.\n"
          "\n"
          "dpi, transparent: as for to_png.\n"
          "\n"
          "Returns a read-only memoryview of format \"B\" and shape (height, width, 4):\n"
          "straight-alpha r, g, b, a bytes, rows top first. numpy.asarray() takes it\n"
          "without a copy. Runs without the interpreter lock. Raises as to_png.");
QM_METHOD(_repr_png_, py_repr_png,
          "_repr_png_($self)\n--\n\n"
          "The scene as PNG bytes at 100 dpi on a white page, for notebook display.\n"
          "\n"
          "Returns bytes. Raises as to_png.");

QM_FUNCTION(scenes_to_gif, py_scenes_to_gif,
            "scenes_to_gif(scenes, scale, delay_cs, infinite=True)\n--\n\n"
            "An animated GIF with one frame per scene.\n"
            "\n"
            "scenes: sequence of Scene objects of equal page size (at least one).\n"
            "scale: device pixels per point (1.0 is 72 dpi).\n"
            "delay_cs: display time of each frame in hundredths of a second (0..65535).\n"
            "infinite: True loops forever, False plays once.\n"
            "\n"
            "Frames with at most 256 colours keep them exactly; others are quantised with\n"
            "NeuQuant. Returns bytes. Runs without the interpreter lock. Raises ValueError\n"
            "for no frames, frames of different pixel sizes or a picture too large for\n"
            "memory, TypeError for an element that is not a Scene, OverflowError for a\n"
            "delay out of range, RuntimeError while another thread is changing one of the\n"
            "scenes.");

QM_FUNCTION(scenes_to_apng, py_scenes_to_apng,
            "scenes_to_apng(scenes, dpi, delay_num, delay_den, infinite=True)\n--\n\n"
            "An animated PNG with one full-colour frame per scene.\n"
            "\n"
            "scenes: sequence of Scene objects of equal page size (at least one).\n"
            "dpi: pixels per inch (72 when not a positive finite number).\n"
            "delay_num, delay_den: each frame shows for delay_num / delay_den seconds\n"
            "  (ints 0..65535; players read a delay_den of 0 as 100).\n"
            "infinite: True loops forever, False plays once.\n"
            "\n"
            "Returns bytes. Runs without the interpreter lock. Raises ValueError for no\n"
            "frames, frames of different pixel sizes or a picture too large for memory,\n"
            "TypeError for an element that is not a Scene, OverflowError for a delay out of\n"
            "range, RuntimeError while another thread is changing one of the scenes.");

}  // namespace quillmar::py
