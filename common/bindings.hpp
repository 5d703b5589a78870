// Binding helpers shared by the four extension modules: array conversion into owned clouds,
// parameter dictionary reading and the progress classes. Only bindings files include this.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "common/point_cloud.hpp"
#include "common/progress.hpp"

namespace planeseg::bindings {

namespace py = pybind11;

/// Whether src is an instance of the bound class T whose constructor never ran (made with
/// T.__new__(T)): its C++ object would be raw memory.
template <class T>
bool is_uninitialised(py::handle src) {
  const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  if (!src || !info || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
  const auto holder = reinterpret_cast<py::detail::instance*>(src.ptr())->get_value_and_holder(info, false);
  return holder.inst != nullptr && !holder.holder_constructed();
}

/// The caster of a bound class that refuses uninitialised instances, so that every function
/// and method taking one raises TypeError instead of reading raw memory.
template <class T>
class InitialisedOnlyCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) {
    if (is_uninitialised<T>(src)) return false;
    return py::detail::type_caster_base<T>::load(src, convert);
  }
};

/// Any array-like, converted by NumPy to a C-contiguous float32 array with forced casting.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
/// An optional array-like argument (normals), None when absent.
using OptionalFloatArray = py::typing::Optional<FloatArray>;
/// A statistics dictionary, and the (labels, statistics) pair of the labelling calls: these
/// types only name the results in the signatures that help() shows.
using StatsDict = py::typing::Dict<py::str, py::object>;
using LabelsAndStats = py::typing::Tuple<py::array_t<int32_t>, StatsDict>;

}  // namespace planeseg::bindings

namespace pybind11::detail {
// Signatures name what the argument accepts (any array-like), not the converted array type.
template <>
struct handle_type_name<planeseg::bindings::FloatArray> {
  static constexpr auto name = const_name("numpy.typing.ArrayLike");
};
}  // namespace pybind11::detail

namespace planeseg::bindings {

/// Checks the (N,3) shape under the argument's name and copies the rows.
inline void copy_point_array(const FloatArray& array, const std::string& name, std::vector<Vec3f>& out) {
  const py::buffer_info info = array.request();
  std::vector<std::ptrdiff_t> shape(info.shape.begin(), info.shape.end());
  check_point_array_shape(info.ndim, shape.data(), name);
  copy_points(static_cast<const float*>(info.ptr), static_cast<std::size_t>(info.shape[0]), out);
}

/// Shape check of an array given without a copy (used for the first check of coords).
inline void check_point_array(const FloatArray& array, const std::string& name) {
  std::vector<std::ptrdiff_t> shape(array.shape(), array.shape() + array.ndim());
  check_point_array_shape(array.ndim(), shape.data(), name);
}

/// Converts (NumPy's own errors propagate), checks and copies provided normals into
/// cloud.normals; None raises the missing-normals error.
inline void load_provided_normals(const py::object& normals, PointCloud& cloud) {
  if (normals.is_none()) throw_missing_normals();
  const FloatArray converted(normals);
  check_point_array(converted, "normals");
  check_normal_rows(static_cast<std::size_t>(converted.shape(0)), cloud.size());
  copy_point_array(converted, "normals", cloud.normals);
}

/// Applies normal_mode: with "compute" the normals argument is ignored; otherwise it is
/// loaded as load_provided_normals does.
inline NormalMode load_normals(const std::string& normal_mode, const py::object& normals, PointCloud& cloud) {
  const NormalMode mode = parse_normal_mode(normal_mode);
  if (mode == NormalMode::UseProvided) load_provided_normals(normals, cloud);
  return mode;
}

/// A new one-dimensional NumPy array holding a copy of values.
template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
  return out;
}

/// Converts dict[key] into field when present; a value of the wrong kind raises the binding
/// layer's cast error. Absent keys keep the field's current value.
template <class T>
void read_key(const py::dict& dict, const char* key, T& field) {
  if (!dict.contains(key)) return;
  try {
    field = py::cast<T>(dict[key]);
  } catch (const py::cast_error& e) {
    throw py::cast_error(std::string(e.what()) + " for key '" + key + "'");
  }
}

/// The keys a parameter record's visitor visits, in its order, as a tuple of str:
/// for_each_key(visit) must call the record's visitor with visit.
template <class ForEachKey>
py::tuple key_tuple(ForEachKey&& for_each_key) {
  py::list keys;
  for_each_key([&keys](const char* key, const auto&) { keys.append(key); });
  return py::tuple(keys);
}

/// Declares a progress class with the methods every module's object has, and binds it under
/// both its own name and "Progress".
template <class State>
py::class_<State> bind_progress(py::module_& m, const char* name, const char* doc) {
  py::class_<State> cls(m, name, doc);
  cls.def(py::init<>(), "A fresh object: done 0, total 0, not cancelled.")
      .def("reset", &State::reset, py::arg("total"),
           "Sets done to 0 and total to the given value and withdraws any cancellation request.")
      .def("request_cancel", &State::request_cancel, "Asks the running call to stop.")
      .def("cancelled", &State::cancelled, "Whether a cancellation was requested since the last reset.")
      .def("done", &State::done, "Work units finished.")
      .def("total", &State::total, "Work units expected.");
  m.attr("Progress") = cls;
  return cls;
}

/// Binds set_log_lines, the Python switch of the module's own lines on standard output.
inline void bind_log_lines(py::module_& m) {
  m.def("set_log_lines", &set_log_lines_enabled, py::arg("enabled"),
        "Turns this module's own lines on the process's standard output (\"[tessel] Stage 1/6: ...\", "
        "\"[quarvo] Done in ...\") on or off, for every later line and for calls already running. "
        "They are on after import. Returns whether they were on.");
}

}  // namespace planeseg::bindings

/// Every progress class refuses instances that were never initialised. Bindings files declare
/// their other classes with PLANESEG_INITIALISED_ONLY.
namespace pybind11::detail {
template <class T>
class type_caster<T, enable_if_t<std::is_base_of<planeseg::ProgressCore, T>::value>>
    : public planeseg::bindings::InitialisedOnlyCaster<T> {};
}  // namespace pybind11::detail

#define PLANESEG_INITIALISED_ONLY(Type)                                                \
  namespace pybind11::detail {                                                         \
  template <>                                                                          \
  class type_caster<Type> : public planeseg::bindings::InitialisedOnlyCaster<Type> {}; \
  }
