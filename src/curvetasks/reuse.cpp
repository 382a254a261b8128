// Reuse of identical jobs within one batch of an IV pass.
//
// A job's curve is a function of what the bindings read for it: its type, its parameters and
// point budget, and for a group its connection, its area and, per child, the child's curve, the
// curve's extrapolation metadata and the element parameters the kernel evaluates exactly. Jobs
// of one batch whose reads are all equal, with the children's curves being the very same array
// objects, give the same curve; one of them (the representative) goes to the kernel and the
// others receive its arrays and copies of its metadata lists. Because shared curves are shared
// objects, identical groups above identical children are found at every level of the tree.
//
// The content key is a byte string of those reads. Anything unexpected while reading (a missing
// attribute, a value that does not convert) leaves the batch without reuse, so that the bindings
// meet the component and raise their own, precise error. Components of unknown types are never
// shared. The key is only valid for the bindings' own run_multiple_jobs: a substitute kernel may
// read other attributes, so reuse applies only when `curvecore` is the module imported at start.
#include "reuse.h"

#include <cstring>
#include <string>

#include "curvecore.h"

namespace curvetasks {

namespace {

// Type codes of the kernel (curvecore.h).
constexpr int kCellElement = CURVECORE_CELL_ELEMENT;
constexpr int kCellString = CURVECORE_CELL_STRING;
constexpr int kCurrentSource = CURVECORE_CURRENT_SOURCE;
constexpr int kResistor = CURVECORE_RESISTOR;
constexpr int kForwardDiode = CURVECORE_FORWARD_DIODE;
constexpr int kReverseDiode = CURVECORE_REVERSE_DIODE;
constexpr int kIntrinsicSiDiode = CURVECORE_INTRINSIC_SI_DIODE;
constexpr int kFirstGroupType = CURVECORE_FIRST_GROUP_TYPE;
constexpr int kCellGroup = CURVECORE_CELL_GROUP;

struct ReuseNames {
  PyObject *IL, *cond, *I0, *n, *VT, *V_shift, *max_I, *base_doping, *base_thickness, *ni,
      *base_type, *cell_block, *cell_rows, *extrapolation_allowed, *extrapolation_dI_dV,
      *has_I_domain_limit, *photon_coupling_diodes, *normalized_operating_point,
      *num_circuit_elements, *str_n, *str_parallel;
};

PyObject *intern_name(const char *s) {
  PyObject *r = PyUnicode_InternFromString(s);
  if (!r) raise_current();
  return r;
}

const ReuseNames &rnames() {
  static const ReuseNames N = {
      intern_name("IL"),
      intern_name("cond"),
      intern_name("I0"),
      intern_name("n"),
      intern_name("VT"),
      intern_name("V_shift"),
      intern_name("max_I"),
      intern_name("base_doping"),
      intern_name("base_thickness"),
      intern_name("ni"),
      intern_name("base_type"),
      intern_name("_cell_block"),
      intern_name("_cell_rows"),
      intern_name("extrapolation_allowed"),
      intern_name("extrapolation_dI_dV"),
      intern_name("has_I_domain_limit"),
      intern_name("photon_coupling_diodes"),
      intern_name("normalized_operating_point"),
      intern_name("num_circuit_elements"),
      intern_name("n"),
      intern_name("parallel"),
  };
  return N;
}

// Raised inside the key builders when a read does not go as the bindings expect it to.
struct NoKey {};

class Key {
 public:
  void word(int64_t w) { bytes_.append(reinterpret_cast<const char *>(&w), sizeof w); }
  void real(double x) { bytes_.append(reinterpret_cast<const char *>(&x), sizeof x); }
  void identity(PyObject *o) { word(static_cast<int64_t>(reinterpret_cast<intptr_t>(o))); }
  void raw(const char *p, Py_ssize_t len) {
    word(len);
    bytes_.append(p, static_cast<size_t>(len));
  }
  const std::string &bytes() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

nb::object read(PyObject *o, PyObject *name) {
  PyObject *r = PyObject_GetAttr(o, name);
  if (!r) throw NoKey{};
  return nb::steal(r);
}

double real_of(PyObject *o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) throw NoKey{};
  return x;
}

int64_t int_of(PyObject *o) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw NoKey{};
  return v;
}

bool truth_of(PyObject *o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw NoKey{};
  return r != 0;
}

bool equal_to(PyObject *o, PyObject *s) {
  const int r = PyObject_RichCompareBool(o, s, Py_EQ);
  if (r < 0) throw NoKey{};
  return r != 0;
}

nb::object item(PyObject *seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq) && i < PyList_GET_SIZE(seq))
    return nb::borrow(PyList_GET_ITEM(seq, i));
  PyObject *r = PySequence_GetItem(seq, i);
  if (!r) throw NoKey{};
  return nb::steal(r);
}

void real_attr(Key &k, PyObject *o, PyObject *name) {
  k.real(real_of(read(o, name).ptr()));
}

// An optional real: None and a value are told apart.
void optional_real_attr(Key &k, PyObject *o, PyObject *name) {
  nb::object v = read(o, name);
  if (v.is_none()) {
    k.word(0);
  } else {
    k.word(1);
    k.real(real_of(v.ptr()));
  }
}

// A pair of flags or reals stored as a two-item sequence (the curve metadata).
void pair_of_truths(Key &k, PyObject *o, PyObject *name) {
  nb::object p = read(o, name);
  k.word(truth_of(item(p.ptr(), 0).ptr()));
  k.word(truth_of(item(p.ptr(), 1).ptr()));
}

void pair_of_reals(Key &k, PyObject *o, PyObject *name) {
  nb::object p = read(o, name);
  k.real(real_of(item(p.ptr(), 0).ptr()));
  k.real(real_of(item(p.ptr(), 1).ptr()));
}

// What the kernel evaluates of an element child besides its curve.
void element_child_params(Key &k, PyObject *ch, int type) {
  const ReuseNames &N = rnames();
  if (type == kForwardDiode || type == kReverseDiode) {
    real_attr(k, ch, N.I0);
    real_attr(k, ch, N.n);
    real_attr(k, ch, N.VT);
    real_attr(k, ch, N.V_shift);
  } else if (type == kIntrinsicSiDiode) {
    real_attr(k, ch, N.base_doping);
    real_attr(k, ch, N.VT);
    real_attr(k, ch, N.base_thickness);
    real_attr(k, ch, N.ni);
    k.word(equal_to(read(ch, N.base_type).ptr(), N.str_n));
  }
}

// False for a type that is never shared.
bool element_key(Key &k, PyObject *c, int type) {
  const ReuseNames &N = rnames();
  switch (type) {
    case kCurrentSource:
      real_attr(k, c, N.IL);
      return true;
    case kResistor:
      real_attr(k, c, N.cond);
      return true;
    case kForwardDiode:
    case kReverseDiode:
      real_attr(k, c, N.I0);
      real_attr(k, c, N.n);
      real_attr(k, c, N.VT);
      real_attr(k, c, N.V_shift);
      optional_real_attr(k, c, N.max_I);
      return true;
    case kIntrinsicSiDiode: {
      real_attr(k, c, N.base_doping);
      real_attr(k, c, N.VT);
      real_attr(k, c, N.base_thickness);
      real_attr(k, c, N.ni);
      optional_real_attr(k, c, N.max_I);
      // The bindings take a missing base type for "p".
      PyObject *bt = PyObject_GetAttr(c, N.base_type);
      if (bt == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw NoKey{};
        PyErr_Clear();
        k.word(0);
      } else {
        nb::object keep = nb::steal(bt);
        k.word(equal_to(bt, N.str_n));
      }
      return true;
    }
    case kCellElement: {
      nb::object b = read(c, N.cell_block);
      if (!PyBytes_Check(b.ptr())) throw NoKey{};
      k.raw(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
      return true;
    }
    case kCellString: {
      // The rows' content: strings of the same cells in the same order give the same curve.
      nb::object rows = read(c, N.cell_rows);
      Py_buffer view;
      if (PyObject_GetBuffer(rows.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw NoKey{};
      }
      k.word(view.ndim == 2 ? view.shape[0] : -1);
      k.raw(static_cast<const char *>(view.buf), view.len);
      PyBuffer_Release(&view);
      return true;
    }
    default:
      return false;
  }
}

void group_key(Key &k, PyObject *c, int type, bool refine, std::vector<nb::object> &keep,
               const ProducedCurves &produced) {
  const ReuseNames &N = rnames();
  k.word(equal_to(read(c, names.connection).ptr(), N.str_parallel));
  if (type == kCellGroup) optional_real_attr(k, c, names.area);
  nb::object subgroups = read(c, names.subgroups);
  const Py_ssize_t n = PySequence_Size(subgroups.ptr());
  if (n < 0) throw NoKey{};
  k.word(n);
  for (Py_ssize_t j = 0; j < n; ++j) {
    nb::object child = item(subgroups.ptr(), j);
    PyObject *ch = child.ptr();
    // The very same arrays: children shared by this pass, or by an earlier one, hold them.
    nb::object V = read(ch, names.IV_V);
    nb::object I = read(ch, names.IV_I);
    if (V.is_none() || I.is_none()) throw NoKey{};
    int64_t child_type;
    auto made = produced.find(V.ptr());
    if (made != produced.end() && made->second.I == I.ptr()) {
      // A curve this pass computed: it came with one key, so its arrays stand for the child's
      // type, parameters and metadata (copies of its representative's, untouched since).
      child_type = made->second.type;
      k.word(-1000);
      k.identity(V.ptr());
      k.identity(I.ptr());
    } else {
      child_type = int_of(read(ch, names.type_number).ptr());
      k.word(child_type);
      k.identity(V.ptr());
      k.identity(I.ptr());
      // Held for the pass, so that no other array can take the address a key names.
      keep.push_back(std::move(V));
      keep.push_back(std::move(I));
      pair_of_truths(k, ch, N.extrapolation_allowed);
      pair_of_reals(k, ch, N.extrapolation_dI_dV);
      pair_of_truths(k, ch, N.has_I_domain_limit);
      element_child_params(k, ch, static_cast<int>(child_type));
    }
    if (refine) {
      // What a refinement averages over the children: their operating points.
      if (child_type < kFirstGroupType) {
        pair_of_reals(k, ch, names.operating_point);
      } else {
        nb::object bu = read(ch, names.bottom_up_operating_point);
        if (bu.is_none()) {
          k.word(0);
        } else {
          k.word(1);
          k.real(real_of(item(bu.ptr(), 0).ptr()));
          k.real(real_of(item(bu.ptr(), 1).ptr()));
          pair_of_reals(k, ch, N.normalized_operating_point);
        }
      }
    }
    if (child_type == kCellGroup) {
      nb::object pcd = read(ch, N.photon_coupling_diodes);
      bool coupled = truth_of(pcd.ptr());
      if (coupled) {
        const Py_ssize_t m = PySequence_Size(pcd.ptr());
        if (m < 0) throw NoKey{};
        coupled = m >= 1;
      }
      if (coupled) {
        nb::object diode = item(pcd.ptr(), 0);
        k.word(1);
        nb::object dV = read(diode.ptr(), names.IV_V);
        nb::object dI = read(diode.ptr(), names.IV_I);
        k.identity(dV.ptr());
        k.identity(dI.ptr());
        keep.push_back(std::move(dV));
        keep.push_back(std::move(dI));
        optional_real_attr(k, ch, names.area);
      } else {
        k.word(0);
      }
    }
  }
}

// The key of one component; false when it is never shared.
bool component_key(Key &k, PyObject *c, bool refine, std::vector<nb::object> &keep,
                   const ProducedCurves &produced) {
  k.clear();
  const int64_t type = int_of(read(c, names.type_number).ptr());
  k.word(type);
  nb::object mnp = read(c, names.max_num_points);
  if (mnp.is_none()) {
    k.word(0);
  } else {
    k.word(1);
    k.word(int_of(mnp.ptr()));
  }
  if (type >= kFirstGroupType) {
    if (refine) {
      // A refinement recomputes the group around its own operating voltage, with a number of
      // extra points that follows its count of elements.
      nb::object op = read(c, names.operating_point);
      k.real(real_of(item(op.ptr(), 0).ptr()));
      real_attr(k, c, rnames().num_circuit_elements);
    }
    group_key(k, c, static_cast<int>(type), refine, keep, produced);
    return true;
  }
  // A cell element is resampled around its own operating point; other elements in a
  // refinement batch have no children to average: the bindings refuse them.
  if (refine) {
    // A cell string's cells follow from its rows and its current.
    if (type != kCellElement && type != kCellString) return false;
    pair_of_reals(k, c, names.operating_point);
    real_attr(k, c, rnames().num_circuit_elements);
  }
  return element_key(k, c, static_cast<int>(type));
}

nb::object list_copy(PyObject *v) {
  PyObject *l = PySequence_List(v);
  if (!l) raise_current();
  return nb::steal(l);
}

// `c.name = list(values)`. A list of the same length that only `c` holds is filled in place
// instead: nobody else can see the change, and a pass over a large plant then allocates no
// new containers for the garbage collector to scan later.
void give_copy(PyObject *c, PyObject *name, PyObject *values) {
  if (values == Py_None) {  // a cell element's refinement averages nothing
    set_attr(c, name, nb::none());
    return;
  }
  if (PyList_CheckExact(values)) {
    PyObject *own = PyObject_GetAttr(c, name);
    if (own == nullptr) {
      PyErr_Clear();
    } else {
      // Two references: the attribute's and the one just taken.
      const bool sole = PyList_CheckExact(own) && Py_REFCNT(own) == 2 && own != values &&
                        PyList_GET_SIZE(own) == PyList_GET_SIZE(values);
      if (sole) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values); ++k) {
          PyObject *v = PyList_GET_ITEM(values, k);
          Py_INCREF(v);
          PyList_SetItem(own, k, v);  // steals v, releases the old item
        }
        Py_DECREF(own);
        return;
      }
      Py_DECREF(own);
    }
  }
  set_attr(c, name, list_copy(values));
}

}  // namespace

bool reuse_enabled() {
  nb::object flag = module_global("REUSE_IDENTICAL");
  if (!truth(flag)) return false;
  // Only the bindings' own kernel call computes what the key covers.
  return module_global("curvecore").ptr() == module_global("_curvecore_at_import").ptr();
}

nb::object PassReuse::plan(nb::handle batch) {
  const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
  planned_ = false;
  rep_of_.assign(static_cast<size_t>(n), 0);
  earlier_.assign(static_cast<size_t>(n), nb::object());
  keys_.assign(static_cast<size_t>(n), std::string());
  types_.assign(static_cast<size_t>(n), 0);
  std::unordered_map<std::string, Py_ssize_t> first_of;
  first_of.reserve(static_cast<size_t>(n));
  const size_t kept_before = keep_.size();
  Key k;
  Py_ssize_t n_reps = 0;
  try {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      PyObject *c = PyList_GET_ITEM(batch.ptr(), i);
      rep_of_[u] = i;
      if (!component_key(k, c, refine_, keep_, produced_)) {
        ++n_reps;
        continue;
      }
      auto done = done_.find(k.bytes());
      if (done != done_.end()) {
        rep_of_[u] = -1;
        earlier_[u] = done->second;
        continue;
      }
      auto found = first_of.find(k.bytes());
      if (found == first_of.end()) {
        first_of.emplace(k.bytes(), i);
        keys_[u] = k.bytes();
        std::memcpy(&types_[u], k.bytes().data(), sizeof(int64_t));  // the key's first word
        ++n_reps;
      } else {
        rep_of_[u] = found->second;
      }
    }
  } catch (const NoKey &) {
    PyErr_Clear();
    keep_.resize(kept_before);
    return nb::borrow(batch);
  }
  planned_ = true;
  if (n_reps == n) return nb::borrow(batch);
  PyObject *reps = PyList_New(0);
  if (!reps) raise_current();
  nb::object list = nb::steal(reps);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (rep_of_[static_cast<size_t>(i)] != i) continue;
    if (PyList_Append(reps, PyList_GET_ITEM(batch.ptr(), i)) != 0) raise_current();
  }
  return list;
}

void PassReuse::share(nb::handle batch) {
  if (!planned_) return;
  planned_ = false;
  const ReuseNames &N = rnames();
  std::vector<PyObject *> fields = {names.IV_V, names.IV_I, N.extrapolation_allowed,
                                    N.extrapolation_dI_dV, N.has_I_domain_limit};
  if (refine_) {
    fields.push_back(names.bottom_up_operating_point);
    fields.push_back(N.normalized_operating_point);
  }
  std::vector<nb::object> rep_values(fields.size());
  PyObject *last_rep = nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    PyObject *c = PyList_GET_ITEM(batch.ptr(), i);
    const Py_ssize_t r = rep_of_[u];
    if (r == i) {
      if (!keys_[u].empty()) {
        // Later batches of this pass find it too (a level split over two batches).
        done_.emplace(std::move(keys_[u]), nb::borrow(c));
        nb::object V = get_attr(c, names.IV_V);
        nb::object I = get_attr(c, names.IV_I);
        produced_[V.ptr()] = ProducedCurve{I.ptr(), types_[u]};
        keep_.push_back(std::move(V));
        keep_.push_back(std::move(I));
      }
      continue;
    }
    PyObject *rep = r >= 0 ? PyList_GET_ITEM(batch.ptr(), r) : earlier_[u].ptr();
    // The representative's results, read once for all the members that follow it.
    if (rep != last_rep) {
      last_rep = rep;
      for (size_t f = 0; f < fields.size(); ++f) rep_values[f] = get_attr(rep, fields[f]);
    }
    set_attr(c, names.IV_V, rep_values[0]);
    set_attr(c, names.IV_I, rep_values[1]);
    // Lists of their own: the metadata of one component may be edited without touching another.
    for (size_t f = 2; f < fields.size(); ++f) give_copy(c, fields[f], rep_values[f].ptr());
  }
  earlier_.clear();
}

}  // namespace curvetasks
