/*
 * Builds strided arrays over borrowed or owned memory and copies elements between them. Both
 * factories end in one validation step that bounds the extent, so later offset arithmetic needs no
 * overflow checks for indices within the element count; the accessors leave that range to the
 * caller. Conversions between element types pass through double.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "half.h"
#include "ml/ml.h"

namespace ml {

namespace {

constexpr std::int64_t kMaxExtentBytes = std::int64_t{1} << 62;
constexpr std::int64_t kMaxOwnedBytes = std::int64_t{1} << 30;

std::shared_ptr<MultiArray> refuse(Error* error, const char* text) {
  if (error) error->description = text;
  return nullptr;
}

}  // namespace

std::size_t elementSize(DataType type) {
  switch (type) {
    case DataType::Float16: return 2;
    case DataType::Float32: return 4;
    case DataType::Float64: return 8;
    case DataType::Int32: return 4;
  }
  // Reached by codes outside the enumerators; make() turns this zero into a refusal and so never
  // divides by it.
  return 0;
}

std::vector<std::int64_t> MultiArray::contiguousStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Works from the back, since each stride needs the one after it: shape {2, 3, 4} gives {12, 4,
  // 1}.
  for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
  return strides;
}

// Null data asks for owned storage. wrap() rejects null beforehand, so a caller's null pointer
// never turns into an allocation.
std::shared_ptr<MultiArray> MultiArray::make(void* data, std::vector<std::int64_t> shape, DataType type,
                                             std::vector<std::int64_t> strides, Error* error) {
  const auto size = static_cast<std::int64_t>(elementSize(type));
  if (size == 0) return refuse(error, "unsupported multi-array data type");
  if (shape.empty()) return refuse(error, "multi-array shape is empty");
  // Element count and the last element's offset, each kept below 2^62 bytes.
  std::int64_t count = 1, lastOffset = 0;
  const std::int64_t limit = kMaxExtentBytes / size;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] < 1) return refuse(error, "multi-array dimension below 1");
    // Dividing the limit avoids forming a product that could overflow; count is at least 1 here.
    if (shape[k] > limit / count) return refuse(error, "multi-array too large");
    count *= shape[k];
  }
  if (strides.empty()) strides = contiguousStrides(shape);
  if (strides.size() != shape.size()) return refuse(error, "multi-array strides do not match its shape");
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (strides[k] < 1) return refuse(error, "multi-array stride below 1");
    // Requires a whole shape[k] * strides[k] to fit in what is left, though only (shape[k] - 1)
    // steps are added. That keeps lastOffset below the limit, leaving room for the + 1 in the
    // storage size.
    if (strides[k] > (limit - lastOffset) / shape[k]) return refuse(error, "multi-array too large");
    lastOffset += (shape[k] - 1) * strides[k];
  }

  std::shared_ptr<MultiArray> array(new MultiArray());
  array->shape_ = std::move(shape);
  array->strides_ = std::move(strides);
  array->type_ = type;
  array->count_ = count;
  // Padding after the last element is not counted: shape {2, 3} with strides {4, 1} has last
  // offset 6, so Float32 needs 28 bytes, not 32.
  array->storageBytes_ = (lastOffset + 1) * size;
  if (data) {
    array->data_ = static_cast<std::uint8_t*>(data);
  } else {
    if (array->storageBytes_ > kMaxOwnedBytes) return refuse(error, "multi-array too large");
    // The trailing parentheses zero the storage, gaps included; nothrow turns a failed allocation
    // into a refusal instead of an exception.
    array->owned_.reset(new (std::nothrow) std::uint8_t[array->storageBytes_]());
    if (!array->owned_) return refuse(error, "multi-array allocation failed");
    array->data_ = array->owned_.get();
  }
  return array;
}

std::shared_ptr<MultiArray> MultiArray::wrap(void* data, std::vector<std::int64_t> shape, DataType type,
                                             std::vector<std::int64_t> strides, Error* error) {
  if (!data) return refuse(error, "multi-array data pointer is null");
  return make(data, std::move(shape), type, std::move(strides), error);
}

std::shared_ptr<MultiArray> MultiArray::create(std::vector<std::int64_t> shape, DataType type,
                                               std::vector<std::int64_t> strides, Error* error) {
  return make(nullptr, std::move(shape), type, std::move(strides), error);
}

bool MultiArray::isContiguous() const {
  std::int64_t expected = 1;
  for (std::size_t k = shape_.size(); k-- > 0;) {
    // The index in a dimension of size 1 is always 0, so its stride cannot create a gap and is
    // ignored.
    if (shape_[k] != 1 && strides_[k] != expected) return false;
    expected *= shape_[k];
  }
  return true;
}

void MultiArray::getBytes(const std::function<void(const void*, std::int64_t)>& handler) const {
  handler(data_, storageBytes_);
}

std::int64_t MultiArray::offsetOf(std::int64_t index) const {
  std::int64_t offset = 0;
  for (std::size_t k = shape_.size(); k-- > 0;) {
    // Peels off the last dimension first. With shape {2, 3} and strides {4, 1}, index 4 gives 1 *
    // 1, then 1 * 4: element offset 5, or byte 20 for Float32.
    offset += (index % shape_[k]) * strides_[k];
    index /= shape_[k];
  }
  return offset * static_cast<std::int64_t>(elementSize(type_));
}

void* MultiArray::elementPointer(std::int64_t index) { return data_ + offsetOf(index); }
const void* MultiArray::elementPointer(std::int64_t index) const { return data_ + offsetOf(index); }

double MultiArray::value(std::int64_t index) const {
  const void* p = elementPointer(index);
  switch (type_) {
    // memcpy is used because wrapped memory need not be aligned for the element type.
    case DataType::Float16: { std::uint16_t h; std::memcpy(&h, p, 2); return detail::halfToFloat(h); }
    case DataType::Float32: { float f; std::memcpy(&f, p, 4); return f; }
    case DataType::Float64: { double d; std::memcpy(&d, p, 8); return d; }
    case DataType::Int32: { std::int32_t i; std::memcpy(&i, p, 4); return i; }
  }
  return 0;
}

void MultiArray::setValue(std::int64_t index, double v) {
  void* p = elementPointer(index);
  switch (type_) {
    case DataType::Float16: { std::uint16_t h = detail::floatToHalf(static_cast<float>(v)); std::memcpy(p, &h, 2); break; }
    case DataType::Float32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
    case DataType::Float64: std::memcpy(p, &v, 8); break;
    case DataType::Int32: {
      // Casting an out-of-range double or NaN to an integer is undefined, so NaN becomes 0 and the
      // rest is clamped first. In the default rounding mode ties go to even: 2.5 becomes 2.
      const double clamped = std::isnan(v) ? 0.0 : std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0);
      const auto i = static_cast<std::int32_t>(clamped);
      std::memcpy(p, &i, 4);
      break;
    }
  }
}

bool MultiArray::transferTo(MultiArray& destination) const {
  if (destination.count_ != count_) return false;
  const std::size_t size = elementSize(type_);
  if (destination.type_ == type_) {
    if (isContiguous() && destination.isContiguous()) {
      // memmove, because two wrapped arrays may view overlapping memory.
      std::memmove(destination.data_, data_, static_cast<std::size_t>(count_) * size);
      return true;
    }
    // Elements pair up by row-major index, so layouts and even shapes may differ as long as the
    // counts match. Copying bytes keeps equal-typed values bit for bit.
    for (std::int64_t i = 0; i < count_; ++i) std::memmove(destination.elementPointer(i), elementPointer(i), size);
    return true;
  }
  // Double holds every Int32, Float16 and Float32 value exactly, so rounding or clamping happens
  // only in setValue.
  for (std::int64_t i = 0; i < count_; ++i) destination.setValue(i, value(i));
  return true;
}

}  // namespace ml
