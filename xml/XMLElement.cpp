#include "xml/XMLElement.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tav/Allocation.h"

namespace zr::certificateManagement {

namespace {

// The formatting buffer comes from the throwing allocator and goes back on
// every path, including when storing the value raises.
class tFormatBuffer {
 public:
  explicit tFormatBuffer(std::size_t size)
      : data_(static_cast<char*>(tav::AllocateOrThrow(size))), size_(size) {
    std::memset(data_, 0, size_);
  }
  ~tFormatBuffer() { tav::FreeIfSet(data_); }
  tFormatBuffer(const tFormatBuffer&) = delete;
  tFormatBuffer& operator=(const tFormatBuffer&) = delete;

  void Resize(std::size_t size) {
    data_ = static_cast<char*>(tav::ReallocateOrThrow(data_, size));
    if (size > size_) {
      std::memset(data_ + size_, 0, size - size_);
    }
    size_ = size;
  }

  char* Data() noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

constexpr std::size_t kFirstFormatPass = 32;

}  // namespace

tXMLElement::tXMLElement(const char* name) : name_(name) {}

tXMLElement::tXMLElement(const tav::String& name) : name_(name) {}

tXMLElement::tXMLElement(const tav::String& name, const tav::String& text)
    : name_(name), text_(text) {}

tXMLElement& tXMLElement::operator=(const tXMLElement& other) {
  if (&other == this) {
    return *this;
  }
  if (HasDescendant(&other)) {
    // Assigning in place would overwrite the source while it is being read.
    const tXMLElement snapshot(other);
    return *this = snapshot;
  }
  name_ = other.name_;
  attributes_ = other.attributes_;
  auto target = children_.begin();
  auto source = other.children_.begin();
  for (; target != children_.end() && source != other.children_.end(); ++target, ++source) {
    *target = *source;
  }
  children_.erase(target, children_.end());
  for (; source != other.children_.end(); ++source) {
    AddChild(*source);
  }
  text_ = other.text_;
  return *this;
}

bool tXMLElement::HasDescendant(const tXMLElement* element) const noexcept {
  // No deeper than the copy and destruction of the same tree recurse.
  for (const tXMLElement& child : children_) {
    if (&child == element || child.HasDescendant(element)) {
      return true;
    }
  }
  return false;
}

bool tXMLElement::GetAttribute(const tav::String& name, tav::String& value) const {
  const auto found = attributes_.find(name);
  if (found == attributes_.end()) {
    return false;
  }
  value = found->second;
  return true;
}

void tXMLElement::SetAttribute(const tav::String& name, const tav::String& value) {
  const auto slot = attributes_.lower_bound(name);
  if (slot != attributes_.end() && !(name < slot->first)) {
    // String assignment leaves the old value in place when it fails.
    slot->second = value;
    return;
  }
  // The node is built whole before it is linked, so a failure adds nothing.
  attributes_.emplace_hint(slot, name, value);
}

void tXMLElement::SetAttributeFormatted(const tav::String& name, const char* format, ...) {
  if (format == nullptr) {
    return;
  }
  tFormatBuffer buffer(kFirstFormatPass);
  for (;;) {
    std::va_list arguments;
    va_start(arguments, format);
    const int result = std::vsnprintf(buffer.Data(), buffer.Size(), format, arguments);
    va_end(arguments);
    if (result < 0) {
      return;
    }
    const std::size_t needed = static_cast<std::size_t>(result);
    if (needed < buffer.Size()) {
      SetAttribute(name, tav::String(buffer.Data()));
      return;
    }
    buffer.Resize(needed + 1);
  }
}

void tXMLElement::AddChild(const tXMLElement& child) {
  // The copy is finished in a list of its own before the node is spliced in:
  // a failure leaves the children as they were, and `child` may be this very
  // element or one of its children.
  tXMLElementList node;
  node.push_back(child);
  children_.splice(children_.end(), node);
}

}  // namespace zr::certificateManagement
