#pragma once

#include <list>
#include <map>

#include "tav/StringBase.h"

namespace zr::certificateManagement {

class tXMLElement;

namespace internal {
struct tXMLTreeAccess;
}

// Attribute name to value. The key order is the string type's case-insensitive
// ordering, so names differing only in ASCII letter case are one key and the
// stored name keeps the case it was first inserted with. The writer emits
// attributes in this order, not in insertion order.
using tXMLAttributeMap = std::map<tav::String, tav::String>;

// Child elements by value, in document order.
using tXMLElementList = std::list<tXMLElement>;

// One element of an in-memory tree: a plain value type. Copying copies the
// whole subtree, destroying frees it. An element holds a single text string,
// all of its character data joined; the tree does not look at encodings.
//
// Allocation failure raises std::bad_alloc. A child or attribute is either
// added whole or not at all; the list or map being extended is left as it was.
class tXMLElement {
 public:
  tXMLElement() = default;
  // A null name gives an empty name.
  explicit tXMLElement(const char* name);
  explicit tXMLElement(const tav::String& name);
  tXMLElement(const tav::String& name, const tav::String& text);
  // Copy, assignment and destruction walk the subtree with a work list of
  // their own rather than by recursion, so a tree of any depth costs them
  // heap, not stack: host threads may have small stacks.
  tXMLElement(const tXMLElement& other);
  ~tXMLElement();

  // Deep copy. The first min(n, m) children are assigned in place, surplus
  // ones destroyed, missing ones appended. When the two elements overlap (one
  // lies inside the other), this element becomes a copy of `other` as it was
  // before the call. On failure this element holds a valid mix of its old and
  // the new content.
  tXMLElement& operator=(const tXMLElement& other);

  const tav::String& GetName() const noexcept { return name_; }
  void SetName(const tav::String& name) { name_ = name; }

  const tav::String& GetText() const noexcept { return text_; }
  void SetText(const tav::String& text) { text_ = text; }

  // Case-insensitive lookup. On a miss returns false and leaves `value`
  // untouched.
  bool GetAttribute(const tav::String& name, tav::String& value) const;
  // Inserts the attribute, or replaces the value of the one with that name.
  void SetAttribute(const tav::String& name, const tav::String& value);
  // printf-style value. A null format, or a formatting error, changes nothing.
  void SetAttributeFormatted(const tav::String& name, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  const tXMLAttributeMap& GetAttributes() const noexcept { return attributes_; }
  const tXMLElementList& GetChildren() const noexcept { return children_; }

  // Appends a deep copy as the last child. The copy is complete before it is
  // linked, so adding an element to itself appends a snapshot of its state
  // before the call.
  void AddChild(const tXMLElement& child);

  // Only this class can make the key, but the list's allocator must reach
  // the constructor that takes it.
  class tWithoutChildren {
    friend class tXMLElement;
    tWithoutChildren() {}
  };
  // Name, attributes and text of `other`, none of its children.
  tXMLElement(tWithoutChildren, const tXMLElement& other);

 private:
  // The reader moves finished children into place without copying them.
  friend struct internal::tXMLTreeAccess;

  // Appends copies of the children of `source`, and of theirs, to this
  // element, which has none.
  void CopyChildrenOf(const tXMLElement& source);
  // In-place assignment; `source` must not overlap this element.
  void AssignDisjoint(const tXMLElement& source);
  // True when `element` lies somewhere below this element.
  bool HasDescendant(const tXMLElement* element) const;
  void Swap(tXMLElement& other) noexcept;

  tav::String name_;
  tXMLAttributeMap attributes_;
  tXMLElementList children_;
  tav::String text_;
};

}  // namespace zr::certificateManagement
