#include "xml/XMLElement.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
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

tXMLElement::tXMLElement(tWithoutChildren, const tXMLElement& other)
    : name_(other.name_), attributes_(other.attributes_), text_(other.text_) {}

tXMLElement::tXMLElement(const tXMLElement& other) : tXMLElement(tWithoutChildren{}, other) {
  // Should a copy fail, the children copied so far go with children_.
  CopyChildrenOf(other);
}

tXMLElement::~tXMLElement() {
  if (children_.empty()) {
    return;
  }
  // Destroying each list inside the one above it would recurse as deep as
  // the tree. Relinking every descendant into one flat list first leaves
  // only childless elements to destroy; splicing neither allocates nor throws.
  tXMLElementList flat;
  flat.splice(flat.end(), children_);
  for (auto it = flat.begin(); it != flat.end(); ++it) {
    flat.splice(flat.end(), it->children_);
  }
}

void tXMLElement::CopyChildrenOf(const tXMLElement& source) {
  struct tFrame {
    tXMLElementList::const_iterator next;
    tXMLElementList::const_iterator end;
    tXMLElement* copy;
  };
  if (source.children_.empty()) {
    return;
  }
  // One frame per level being copied: the work list grows with the depth,
  // not the size, of the tree.
  std::vector<tFrame> open{{source.children_.begin(), source.children_.end(), this}};
  while (!open.empty()) {
    tFrame& frame = open.back();
    if (frame.next == frame.end) {
      open.pop_back();
      continue;
    }
    const tXMLElement& child = *frame.next++;
    tXMLElement& copy = frame.copy->children_.emplace_back(tWithoutChildren{}, child);
    if (!child.children_.empty()) {
      open.push_back({child.children_.begin(), child.children_.end(), &copy});
    }
  }
}

tXMLElement& tXMLElement::operator=(const tXMLElement& other) {
  if (&other == this) {
    return *this;
  }
  if (HasDescendant(&other) || other.HasDescendant(this)) {
    // Assigning in place would overwrite the source while it is being read.
    tXMLElement snapshot(other);
    Swap(snapshot);
    return *this;
  }
  AssignDisjoint(other);
  return *this;
}

void tXMLElement::AssignDisjoint(const tXMLElement& source) {
  // A pair of elements being assigned, with the pair of children to assign
  // in place next.
  struct tFrame {
    tXMLElement* to;
    const tXMLElement* from;
    tXMLElementList::iterator target;
    tXMLElementList::const_iterator next;
  };
  std::vector<tFrame> open;
  auto start = [&open](tXMLElement& to, const tXMLElement& from) {
    to.name_ = from.name_;
    to.attributes_ = from.attributes_;
    open.push_back({&to, &from, to.children_.begin(), from.children_.begin()});
  };
  start(*this, source);
  while (!open.empty()) {
    tFrame& frame = open.back();
    if (frame.target != frame.to->children_.end() && frame.next != frame.from->children_.end()) {
      tXMLElement& to = *frame.target++;
      const tXMLElement& from = *frame.next++;
      start(to, from);
      continue;
    }
    tXMLElement& to = *frame.to;
    const tXMLElement& from = *frame.from;
    to.children_.erase(frame.target, to.children_.end());
    for (auto child = frame.next; child != from.children_.end(); ++child) {
      to.AddChild(*child);
    }
    to.text_ = from.text_;
    open.pop_back();
  }
}

bool tXMLElement::HasDescendant(const tXMLElement* element) const {
  using tRange = std::pair<tXMLElementList::const_iterator, tXMLElementList::const_iterator>;
  if (children_.empty()) {
    return false;
  }
  std::vector<tRange> open{{children_.begin(), children_.end()}};
  while (!open.empty()) {
    tRange& range = open.back();
    if (range.first == range.second) {
      open.pop_back();
      continue;
    }
    const tXMLElement& child = *range.first++;
    if (&child == element) {
      return true;
    }
    if (!child.children_.empty()) {
      open.emplace_back(child.children_.begin(), child.children_.end());
    }
  }
  return false;
}

void tXMLElement::Swap(tXMLElement& other) noexcept {
  name_.Swap(other.name_);
  attributes_.swap(other.attributes_);
  children_.swap(other.children_);
  text_.Swap(other.text_);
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
