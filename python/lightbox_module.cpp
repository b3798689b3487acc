// lightbox._lightbox: the public C++ interface for Python. Images are exported through the buffer
// protocol (NumPy views them without a copy); decoding runs with the GIL released.
#include <lightbox/lightbox.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// Recurses through lists and dicts, so a nested tree arrives as plain Python objects. A value that
// passes none of the tests falls through to None.
py::object ToPython(const lightbox::Value& v) {
  if (v.IsBool()) return py::bool_(v.AsBool());
  if (v.IsInt()) return py::int_(v.AsInt());
  if (v.IsDouble()) return py::float_(v.AsDouble());
  if (v.IsString()) {
    // Metadata text is mostly UTF-8; anything else is kept rather than refused.
    const std::string& s = v.AsString();
    // Bytes that are not valid UTF-8 become U+FFFD because of "replace". The call returns a new
    // reference, which is why the result is stolen below; borrowing it would leak one string per
    // value.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }
  if (v.IsArray()) {
    py::list l;
    for (const lightbox::Value& e : v.AsArray()) l.append(ToPython(e));
    return l;
  }
  if (v.IsObject()) {
    py::dict d;
    for (const auto& [k, e] : v.AsObject()) d[py::str(k)] = ToPython(e);
    return d;
  }
  return py::none();
}

// An image and where it came from (a path lets frame_count ask for the exact count when wanted).
struct PyImage {
  std::shared_ptr<lightbox::Image> image;
  // Empty for an image loaded from bytes; frame_count tells the two cases apart by it.
  std::string path;
  std::optional<int32_t> frameCount;
};

// Gives the struct-module code that NumPy reads from the buffer. It must agree with the item size
// in def_buffer, which comes from BitsPerSample, so a new sample type needs a case in both and in
// DtypeName.
const char* BufferFormat(lightbox::SampleType t) {
  switch (t) {
    case lightbox::SampleType::UInt8:
      return "B";
    case lightbox::SampleType::UInt16:
      return "H";
    case lightbox::SampleType::Float32:
      return "f";
  }
  return "B";
}

const char* DtypeName(lightbox::SampleType t) {
  switch (t) {
    case lightbox::SampleType::UInt8:
      return "uint8";
    case lightbox::SampleType::UInt16:
      return "uint16";
    case lightbox::SampleType::Float32:
      return "float32";
  }
  return "uint8";
}

// Turns the Python arguments into LoadOptions. None leaves the library's default in place, so the
// -1 that the C++ side accepts for a default is refused here. Mistakes raise ValueError before any
// file or buffer is opened.
lightbox::LoadOptions Options(int32_t frame, bool native, std::optional<int64_t> maxPixels,
                              std::optional<int32_t> threads, std::optional<std::pair<int32_t, int32_t>> size,
                              bool orientation) {
  lightbox::LoadOptions o;
  o.Frame = frame;
  o.Native = native;
  if (maxPixels) {
    if (*maxPixels <= 0) throw py::value_error("max_pixels must be positive");
    o.MaxPixels = *maxPixels;
  }
  if (threads) {
    if (*threads < 0) throw py::value_error("threads must be 0 (one per core) or positive");
    o.Threads = *threads;
  }
  // The pair is width, then height, the reverse of the order in shape.
  if (size) {
    if (size->first <= 0 || size->second <= 0) throw py::value_error("size must be positive");
    o.MaxWidth = size->first;
    o.MaxHeight = size->second;
  }
  o.ApplyOrientation = orientation;
  return o;
}

py::dict FormatDict(const lightbox::FormatInfo& f) {
  py::dict d;
  d["id"] = f.Id;
  d["name"] = f.Name;
  d["mime"] = f.Mime;
  d["extensions"] = f.Extensions;
  return d;
}

py::dict InfoDict(const lightbox::Info& i) {
  py::dict d;
  d["format"] = FormatDict(i.Format);
  d["width"] = i.Width;
  d["height"] = i.Height;
  d["bits_per_sample"] = i.BitsPerSample;
  d["samples_per_pixel"] = i.SamplesPerPixel;
  d["dpi_x"] = i.DpiX;
  d["dpi_y"] = i.DpiY;
  d["frame"] = i.Frame;
  d["frame_count"] = i.FrameCount;
  d["metadata"] = ToPython(i.Metadata);
  return d;
}

// The bytes of a buffer object, held (and the object kept from resizing) for the call.
struct HeldBytes {
  py::buffer_info info;
  // A view into the Python object's memory, valid only while this HeldBytes lives. The buffer's
  // size counts items, so ten 16-bit items give 20 bytes.
  lightbox::Bytes Span() const {
    return {static_cast<const uint8_t*>(info.ptr), size_t(info.size) * size_t(info.itemsize)};
  }
};

HeldBytes Hold(const py::buffer& b) {
  py::buffer_info info = b.request();
  if (info.ndim != 1 && !(info.ndim == 0 && info.size == 0))
    throw py::value_error("image bytes must be a one-dimensional buffer");
  // A stepped view has gaps: memoryview(data)[::2] has a stride of 2 with an item size of 1, and
  // Span would pass the skipped bytes on as image data.
  if (info.ndim == 1 && info.strides[0] != info.itemsize)
    throw py::value_error("image bytes must be contiguous");
  return {std::move(info)};
}

}  // namespace

PYBIND11_MODULE(_lightbox, m) {
  m.doc() = "Lightbox image decoding (the C++ library's interface)";
  m.attr("__version__") = lightbox::Version();

  // Static, so that the translator lambda, which captures nothing, can still reach it. Deriving
  // from OSError lets callers catch it as an ordinary file error.
  static py::exception<lightbox::Error> error(m, "Error", PyExc_OSError);
  error.doc() =
      "A file that cannot be read or decoded; str(e) is the reason, e.kind one of 'open', "
      "'unknown_format', 'decode'.";
  // An exception other than lightbox::Error leaves the lambda again, and pybind11 hands it to the
  // translators registered earlier.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const lightbox::Error& e) {
      if (e.Kind() == lightbox::ErrorKind::InvalidArgument) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return;
      }
      const char* kind = e.Kind() == lightbox::ErrorKind::Open            ? "open"
                         : e.Kind() == lightbox::ErrorKind::UnknownFormat ? "unknown_format"
                                                                          : "decode";
      // The instance is built by hand because kind has to be set on it before it is raised.
      py::object exc = py::handle(error.ptr())(e.what());
      exc.attr("kind") = kind;
      PyErr_SetObject(error.ptr(), exc.ptr());
    }
  });

  py::class_<PyImage>(m, "Image", py::buffer_protocol(), "A decoded frame; numpy.asarray(image) views it.")
      .def_buffer([](PyImage& p) -> py::buffer_info {
        lightbox::Image& im = *p.image;
        const py::ssize_t item = im.BitsPerSample() / 8;
        // There are three axes, row, column and channel, even for gray, where the last has length
        // 1. For a 640 pixel wide 16-bit RGB image the item is 2 bytes and the strides are 3840, 6
        // and 2. The final false makes the view writable, so changes made in NumPy reach the
        // image's own pixels.
        return py::buffer_info(
            im.Data(), item, BufferFormat(im.Type()), 3,
            {py::ssize_t(im.Height()), py::ssize_t(im.Width()), py::ssize_t(im.Channels())},
            {py::ssize_t(im.Stride()), item * im.Channels(), item}, false);
      })
      .def_property_readonly("width", [](const PyImage& p) { return p.image->Width(); })
      .def_property_readonly("height", [](const PyImage& p) { return p.image->Height(); })
      .def_property_readonly("channels", [](const PyImage& p) { return p.image->Channels(); })
      .def_property_readonly("shape",
                             [](const PyImage& p) {
                               return py::make_tuple(p.image->Height(), p.image->Width(),
                                                     p.image->Channels());
                             })
      .def_property_readonly("dtype", [](const PyImage& p) { return DtypeName(p.image->Type()); })
      .def_property_readonly("has_alpha", [](const PyImage& p) { return p.image->HasAlpha(); })
      .def_property_readonly("icc_profile",
                             [](const PyImage& p) -> py::object {
                               const auto& icc = p.image->IccProfile();
                               if (icc.empty()) return py::none();
                               return py::bytes(reinterpret_cast<const char*>(icc.data()), icc.size());
                             })
      .def_property_readonly("format", [](const PyImage& p) { return FormatDict(p.image->Format()); })
      .def_property_readonly("frame", [](const PyImage& p) { return p.image->Frame(); })
      .def_property_readonly("frame_count",
                             [](PyImage& p) {
                               // The reader's figure for bytes; the exact count, once, for a file.
                               if (p.path.empty()) return p.image->FrameCount();
                               // Counted on first use, since it reads the file again. The path is
                               // opened at that moment, so a file deleted after the load raises
                               // Error here; nothing is cached then, and the next access tries
                               // again.
                               if (!p.frameCount) {
                                 py::gil_scoped_release unlocked;
                                 p.frameCount = lightbox::CountFrames(p.path);
                               }
                               return *p.frameCount;
                             })
      .def_property_readonly("original_size",
                             [](const PyImage& p) {
                               return py::make_tuple(p.image->OriginalWidth(), p.image->OriginalHeight());
                             })
      .def_property_readonly("metadata", [](const PyImage& p) { return ToPython(p.image->Metadata()); })
      .def("__repr__", [](const PyImage& p) {
        const lightbox::Image& im = *p.image;
        return "<lightbox.Image " + std::to_string(im.Width()) + "x" + std::to_string(im.Height()) + "x" +
               std::to_string(im.Channels()) + " " + DtypeName(im.Type()) + " " + im.Format().Name +
               " frame " + std::to_string(im.Frame()) + ">";
      });

  m.def(
      "_load_path",
      [](const std::string& path, int32_t frame, bool native, std::optional<int64_t> maxPixels,
         std::optional<int32_t> threads, std::optional<std::pair<int32_t, int32_t>> size, bool orientation) {
        const lightbox::LoadOptions o = Options(frame, native, maxPixels, threads, size, orientation);
        auto image = std::make_shared<lightbox::Image>();
        {
          // No Python object may be touched in this scope. If Load throws, unwinding takes the GIL
          // back before the translator runs.
          py::gil_scoped_release unlocked;
          *image = lightbox::Load(path, o);
        }
        // The file itself for counting, without a "::N" frame suffix.
        std::string file = path;
        // Only digits after the last "::" count as a suffix: "scan.tif::3" gives "scan.tif", while
        // "a::b" and "a::" stay whole. CountFrames opens the name exactly as given, so a suffix
        // left on would make it look for a file of that name.
        if (const size_t at = path.rfind("::");
            at != std::string::npos && at + 2 < path.size() &&
            path.find_first_not_of("0123456789", at + 2) == std::string::npos)
          file.resize(at);
        return PyImage{std::move(image), file, std::nullopt};
      },
      py::arg("path"), py::arg("frame"), py::arg("native"), py::arg("max_pixels"), py::arg("threads"),
      py::arg("size"), py::arg("orientation"));
  m.def(
      "_load_bytes",
      [](const py::buffer& data, int32_t frame, bool native, std::optional<int64_t> maxPixels,
         std::optional<int32_t> threads, std::optional<std::pair<int32_t, int32_t>> size, bool orientation) {
        const lightbox::LoadOptions o = Options(frame, native, maxPixels, threads, size, orientation);
        // Lives outside the unlocked scope, so the buffer is released with the GIL held again.
        // Load copies the pixels out, so the image does not depend on data afterwards.
        HeldBytes held = Hold(data);
        auto image = std::make_shared<lightbox::Image>();
        {
          py::gil_scoped_release unlocked;
          *image = lightbox::Load(held.Span(), o);
        }
        return PyImage{std::move(image), std::string(), std::nullopt};
      },
      py::arg("data"), py::arg("frame"), py::arg("native"), py::arg("max_pixels"), py::arg("threads"),
      py::arg("size"), py::arg("orientation"));
  m.def(
      "_count_path",
      [](const std::string& path) {
        py::gil_scoped_release unlocked;
        return lightbox::CountFrames(path);
      },
      py::arg("path"));
  m.def(
      "_count_bytes",
      [](const py::buffer& data) {
        HeldBytes held = Hold(data);
        // Must come after held: locals are destroyed in reverse order, so the GIL is back before
        // held releases the Python buffer.
        py::gil_scoped_release unlocked;
        return lightbox::CountFrames(held.Span());
      },
      py::arg("data"));
  m.def(
      "_detect_path",
      [](const std::string& path) {
        // An unrecognised format is not an error here: the dict then has id 0 and the name
        // "unknown".
        lightbox::FormatInfo f;
        {
          py::gil_scoped_release unlocked;
          f = lightbox::Detect(path);
        }
        return FormatDict(f);
      },
      py::arg("path"));
  m.def(
      "_detect_bytes",
      [](const py::buffer& data) {
        HeldBytes held = Hold(data);
        lightbox::FormatInfo f;
        {
          py::gil_scoped_release unlocked;
          f = lightbox::Detect(held.Span());
        }
        return FormatDict(f);
      },
      py::arg("data"));
  m.def(
      "_info_path",
      [](const std::string& path, int32_t frame) {
        // Only the frame is set and the other options keep their defaults. A "::N" suffix in the
        // path wins over the frame argument.
        lightbox::LoadOptions o;
        o.Frame = frame;
        lightbox::Info i;
        {
          py::gil_scoped_release unlocked;
          i = lightbox::ReadInfo(path, o);
        }
        return InfoDict(i);
      },
      py::arg("path"), py::arg("frame"));
  m.def(
      "_info_bytes",
      [](const py::buffer& data, int32_t frame) {
        lightbox::LoadOptions o;
        o.Frame = frame;
        HeldBytes held = Hold(data);
        lightbox::Info i;
        {
          py::gil_scoped_release unlocked;
          i = lightbox::ReadInfo(held.Span(), o);
        }
        return InfoDict(i);
      },
      py::arg("data"), py::arg("frame"));
}
