/*
 * Checks that element trees behave as plain values when they are named, filled, copied, assigned
 * and grown. Helpers turn attributes, child names or, through Dump, a whole tree into standard
 * strings, so that one comparison covers order and content. The failure tests repeat an operation
 * with a later allocation failing each time, until a round ends without meeting the failure.
 * Counting and failing allocations go through the same process-wide hook, so the objects that
 * install it must not overlap. The chain helpers walk in loops, because they run on a small stack.
 */
#include "xml/XMLElement.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/xml/XMLTestSupport.h"
#include "xml/XMLDocument.h"
#include "xml/internal/XMLTreeAccess.h"

namespace zr::certificateManagement {
namespace {

using testing::Dump;
using testing::RunOnSmallStack;
using testing::tFailNthAllocation;

using tPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs keep the iteration order of the attributes, so comparing them also checks the sorting.
// A value is taken up to its first zero byte.
tPairs AttributesOf(const tXMLElement& element) {
  tPairs pairs;
  for (const auto& [name, value] : element.GetAttributes()) {
    pairs.emplace_back(name.CStr(), value.CStr());
  }
  return pairs;
}

// Lists direct children only, in order: SampleTree() gives "one" and "two", but not "deep".
std::vector<std::string> ChildNames(const tXMLElement& element) {
  std::vector<std::string> names;
  for (const tXMLElement& child : element.GetChildren()) {
    names.emplace_back(child.GetName().CStr());
  }
  return names;
}

// root(a=1, b=2) [one(x) [deep], two], text "t"
tXMLElement SampleTree() {
  tXMLElement root("root");
  root.SetAttribute("a", "1");
  root.SetAttribute("b", "2");
  tXMLElement one("one", "x");
  // AddChild() stores a copy, so an element has to be complete before it goes into its parent.
  // Adding "deep" to `one` after the next step would not change the tree under `root`.
  one.AddChild(tXMLElement("deep"));
  root.AddChild(one);
  root.AddChild(tXMLElement("two"));
  root.SetText("t");
  return root;
}

TEST(XMLElementTest, ConstructorsSetNameAndTextOnly) {
  // The cast makes the null a character pointer, the type a literal name decays to. A null name
  // has to give the same empty name as the default constructor.
  struct {
    const char* label;
    tXMLElement element;
    const char* name;
    const char* text;
  } cases[] = {
      {"default", tXMLElement(), "", ""},
      {"null text name", tXMLElement(static_cast<const char*>(nullptr)), "", ""},
      {"text name", tXMLElement("a"), "a", ""},
      {"string name", tXMLElement(tav::String("b")), "b", ""},
      {"name and text", tXMLElement(tav::String("c"), tav::String("body")), "c", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(c.element.GetName().CStr(), c.name);
    EXPECT_STREQ(c.element.GetText().CStr(), c.text);
    EXPECT_TRUE(c.element.GetAttributes().empty());
    EXPECT_TRUE(c.element.GetChildren().empty());
  }
}

// Names are compared without regard to case. In the first case byte order would put "Gamma" first,
// as 'G' is 0x47 and 'a' is 0x61, and insertion order would start with "beta"; neither gives the
// expected list.
TEST(XMLElementTest, AttributesOrderAndFoldCase) {
  struct {
    const char* label;
    tPairs set;       // in the order of the SetAttribute calls
    tPairs expected;  // in iteration order
  } cases[] = {
      {"case-insensitive order, not insertion or byte order",
       {{"beta", "1"}, {"alpha", "2"}, {"Gamma", "3"}},
       {{"alpha", "2"}, {"beta", "1"}, {"Gamma", "3"}}},
      {"a second spelling replaces the value under the first name",
       {{"id", "3"}, {"ID", "7"}},
       {{"id", "7"}}},
      {"the shorter of two names with a common prefix orders first",
       {{"ab", "1"}, {"A", "2"}},
       {{"A", "2"}, {"ab", "1"}}},
      // Bytes from 0x80 order after ASCII, 0xFF (EOF to toupper) before all.
      {"high bytes", {{"\xE9", "1"}, {"z", "2"}, {"\xFF", "3"}},
       {{"\xFF", "3"}, {"z", "2"}, {"\xE9", "1"}}},
      {"empty name and empty value are ordinary",
       {{"x", ""}, {"", "e"}},
       {{"", "e"}, {"x", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new element for each case keeps earlier names out. The order of the calls matters for "id"
    // and "ID": the first call fixes the spelling, the last one the value.
    tXMLElement element("e");
    for (const auto& [name, value] : c.set) {
      element.SetAttribute(tav::String(name.c_str()), tav::String(value.c_str()));
    }
    EXPECT_EQ(AttributesOf(element), c.expected);
  }
}

TEST(XMLElementTest, GetAttributeIgnoresCaseAndLeavesOutputOnMiss) {
  tXMLElement element("e");
  element.SetAttribute("id", "3");
  element.SetAttribute("ID", "7");

  tav::String value("untouched");
  EXPECT_TRUE(element.GetAttribute("Id", value));
  EXPECT_STREQ(value.CStr(), "7");

  // Filled beforehand, so that a miss which cleared or overwrote the output would show.
  tav::String missing("untouched");
  // Whole names have to match: "i" is only the start of the stored "id", and "idx" goes beyond it.
  EXPECT_FALSE(element.GetAttribute("i", missing));
  EXPECT_FALSE(element.GetAttribute("idx", missing));
  EXPECT_STREQ(missing.CStr(), "untouched");
}

TEST(XMLElementTest, SetAttributeFormattedStoresTheWholeResult) {
  // The lengths lie on both sides of the 32-byte buffer: 31 characters and the terminating zero
  // fill it exactly, 32 characters need 33 bytes. The table keeps pointers into these strings, so
  // they must outlive it.
  const std::string s31(31, 'a');
  const std::string s32(32, 'b');
  const std::string s5000(5000, 'c');
  struct {
    const char* label;
    const char* format;
    const char* argument;
    std::string expected;
  } cases[] = {
      {"empty result", "%s", "", ""},
      {"percent sign in the argument", "%s", "100%", "100%"},
      {"31 characters fit the first buffer", "%s", s31.c_str(), s31},
      {"32 characters need the second pass", "%s", s32.c_str(), s32},
      {"far longer than the first buffer", "x%s", s5000.c_str(), "x" + s5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tXMLElement element("e");
    element.SetAttributeFormatted("v", c.format, c.argument);
    tav::String value;
    ASSERT_TRUE(element.GetAttribute("v", value));
    // Built from Length() rather than up to the first zero, so a stored length that counted the
    // terminator or unused buffer space would fail here.
    EXPECT_EQ(std::string(value.CStr(), value.Length()), c.expected);
  }

  tXMLElement numbers("e");
  numbers.SetAttributeFormatted("zero", "%d", 0);
  // Arguments of different types go through one call: -12, 34 and "x" give "-12-34-x". In the
  // comparison "mixed" comes before "zero" because attributes are sorted by name.
  numbers.SetAttributeFormatted("mixed", "%d-%u-%s", -12, 34u, "x");
  EXPECT_EQ(AttributesOf(numbers), (tPairs{{"mixed", "-12-34-x"}, {"zero", "0"}}));
}

// Counts the utility library's allocations while alive.
class tCountAllocations {
 public:
  // The counter is static and outlives the object, so every new instance has to reset it. The hook
  // returns false to let the allocation go ahead; returning true is how tFailNthAllocation makes
  // one fail.
  tCountAllocations() {
    Count() = 0;
    tav::testing::SetAllocationFailureHook([](std::size_t) {
      ++Count();
      return false;
    });
  }
  ~tCountAllocations() { tav::testing::SetAllocationFailureHook(nullptr); }
  tCountAllocations(const tCountAllocations&) = delete;
  tCountAllocations& operator=(const tCountAllocations&) = delete;

  // Static, so that the hook, which captures nothing, can reach it. All instances share the one
  // counter.
  static std::size_t& Count() {
    static std::size_t count = 0;
    return count;
  }
};

TEST(XMLElementTest, SetAttributeFormattedResizesOnlyPastThirtyOneCharacters) {
  // Beyond storing the value as SetAttribute does, formatting costs its
  // 32-byte buffer, and one exact resize when the result does not fit it.
  struct {
    std::size_t length;
    std::size_t buffer_allocations;
  } cases[] = {{0, 1}, {31, 1}, {32, 2}, {5000, 2}};
  // A 31-character value has to cost two allocations more than SetAttribute(), one for the buffer
  // and one for the separate string. A 32-character value costs three, because the buffer is
  // resized once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, 'v');
    std::size_t stored = 0;
    std::size_t formatted = 0;
    {
      tXMLElement element("e");
      // The element and both strings exist before counting starts, so only the work of the
      // SetAttribute() call is counted.
      const tav::String name("n");
      const tav::String text(value.c_str());
      tCountAllocations counting;
      element.SetAttribute(name, text);
      stored = tCountAllocations::Count();
    }
    {
      // A second empty element gives the formatted call the same starting point. Reusing the first
      // one would replace an existing attribute instead of inserting a new one, and the two counts
      // could not be compared.
      tXMLElement element("e");
      const tav::String name("n");
      tCountAllocations counting;
      element.SetAttributeFormatted(name, "%s", value.c_str());
      formatted = tCountAllocations::Count();
    }
    // The formatted value is built as a string of its own before it is stored.
    EXPECT_EQ(formatted, stored + 1 + c.buffer_allocations);
  }
}

TEST(XMLElementTest, SetAttributeFormattedReplacesUnderTheStoredName) {
  tXMLElement element("e");
  element.SetAttribute("Status", "old");
  // The lookup ignores case, so the call finds "Status" and replaces its value. The spelling of
  // the first call stays, and no second attribute appears.
  element.SetAttributeFormatted("STATUS", "%d", -201380);
  EXPECT_EQ(AttributesOf(element), (tPairs{{"Status", "-201380"}}));
}

TEST(XMLElementTest, SetAttributeFormattedWithoutResultChangesNothing) {
  // A wide character that the "C" locale cannot represent makes vsnprintf
  // fail with a negative result.
  const wchar_t unrepresentable[] = {0x20AC, 0};
  struct {
    const char* label;
    const char* name;
    bool use_null_format;
  } cases[] = {
      {"null format, existing attribute", "kept", true},
      {"null format, missing attribute", "absent", true},
      {"formatting error, existing attribute", "kept", false},
      {"formatting error, missing attribute", "absent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tXMLElement element("e");
    // With "kept" already stored, the cases for an existing name show that the old value is not
    // cleared, and those for a missing name that no empty attribute is created.
    element.SetAttribute("kept", "1");
    if (c.use_null_format) {
      element.SetAttributeFormatted(c.name, nullptr);
    } else {
      element.SetAttributeFormatted(c.name, "%ls", unrepresentable);
    }
    EXPECT_EQ(AttributesOf(element), (tPairs{{"kept", "1"}}));
  }
}

TEST(XMLElementTest, AttributeIsAddedWholeOrNotAtAll) {
  const std::string long_value(100, 'v');
  // Each round starts from a fresh element and fails a later allocation. If the two calls made
  // five allocations, rounds 0 to 4 would meet the failure and round 5 would finish the loop.
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    tXMLElement element("e");
    element.SetAttribute("kept", "1");
    // Built before the failure is armed, so its own allocations do not use up any of the counted
    // ones.
    const tav::String name("added");
    bool failed = false;
    bool reached = false;
    {
      tFailNthAllocation failure(n);
      try {
        // The 100-character value also takes the path that resizes the buffer. If the second call
        // fails, the first has already finished, so "added" may be present although an exception
        // was caught.
        element.SetAttributeFormatted(name, "%s", long_value.c_str());
        element.SetAttribute("plain", "p");
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      reached = failure.Reached();
    }
    const tPairs attributes = AttributesOf(element);
    if (failed) {
      // Each attribute is either there with its complete value or absent.
      for (const auto& [attribute, value] : attributes) {
        if (attribute == "added") {
          EXPECT_EQ(value, long_value);
        } else if (attribute == "plain") {
          EXPECT_EQ(value, "p");
        } else {
          EXPECT_EQ(attribute, "kept");
          EXPECT_EQ(value, "1");
        }
      }
      continue;
    }
    EXPECT_EQ(attributes, (tPairs{{"added", long_value}, {"kept", "1"}, {"plain", "p"}}));
    // A round can meet the failure and still complete without an exception. The result then has to
    // be whole, and the loop goes on; it ends only when the failure was not reached.
    if (!reached) {
      break;
    }
  }
}

TEST(XMLElementTest, CopyIsIndependentOfItsSource) {
  tXMLElement source = SampleTree();
  // Taken as text before any change, so the later comparisons do not depend on the source.
  const std::string before = Dump(source);

  tXMLElement copied(source);
  tXMLDocument document(source, "1.0", "UTF-8");
  tXMLElement assigned;
  assigned = source;

  source.SetName("renamed");
  source.SetText("changed");
  source.SetAttribute("a", "changed");
  source.SetAttribute("new", "1");
  source.AddChild(tXMLElement("three"));
  // Replaces the source's whole tree, children included. A copy that still shared nodes with it
  // would change here or refer to destroyed elements.
  source = tXMLElement("gone");

  EXPECT_EQ(Dump(copied), before);
  EXPECT_EQ(Dump(document.GetRoot()), before);
  EXPECT_EQ(Dump(assigned), before);
}

TEST(XMLElementTest, AddingAnElementToItselfAppendsASnapshot) {
  tXMLElement root = SampleTree();
  const std::string before = Dump(root);

  // The argument is the very element that grows. The new last child has to show the root as it was
  // before the call, with "one" and "two" below it but not a further "root".
  root.AddChild(root);

  ASSERT_EQ(ChildNames(root), (std::vector<std::string>{"one", "two", "root"}));
  EXPECT_EQ(Dump(root.GetChildren().back()), before);
}

TEST(XMLElementTest, ChildIsAddedWholeOrNotAtAll) {
  const tXMLElement child = SampleTree();
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    tXMLElement parent("parent");
    // A child that is already there shows that a failed call leaves the existing list as it was,
    // not merely that nothing was added.
    parent.AddChild(tXMLElement("first"));
    bool failed = false;
    bool reached = false;
    {
      tFailNthAllocation failure(n);
      try {
        parent.AddChild(child);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      reached = failure.Reached();
    }
    if (failed) {
      EXPECT_EQ(ChildNames(parent), std::vector<std::string>{"first"});
      continue;
    }
    ASSERT_EQ(ChildNames(parent), (std::vector<std::string>{"first", "root"}));
    EXPECT_EQ(Dump(parent.GetChildren().back()), Dump(child));
    if (!reached) {
      break;
    }
  }
}

// Builds an element named `name` with one attribute and the given children.
tXMLElement WithChildren(const char* name, const std::vector<std::string>& children) {
  tXMLElement element(name);
  // The attribute is named after the element, so "old" and "new" trees have different keys and a
  // leftover attribute cannot be hidden by an overwritten one.
  element.SetAttribute(name, "v");
  element.SetText(name);
  for (const std::string& child : children) {
    tXMLElement built(child.c_str());
    // The extra level makes an assignment replace content below the direct children too.
    built.AddChild(tXMLElement((child + "-grandchild").c_str()));
    element.AddChild(built);
  }
  return element;
}

TEST(XMLElementTest, AssignmentReplacesTheRootEntirely) {
  struct {
    const char* label;
    std::vector<std::string> target_children;
    std::vector<std::string> source_children;
  } cases[] = {
      {"fewer children: surplus destroyed", {"a", "b", "c"}, {"x"}},
      {"more children: missing appended", {"a"}, {"x", "y", "z"}},
      {"as many children: assigned in place", {"a", "b"}, {"x", "y"}},
      {"into an empty root", {}, {"x", "y"}},
      {"an empty source clears", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tXMLDocument document(WithChildren("old", c.target_children), "1.0", "UTF-8");
    const tXMLElement source = WithChildren("new", c.source_children);

    document.GetRoot() = source;

    EXPECT_EQ(Dump(document.GetRoot()), Dump(source));
    // If the target's attributes were merged instead of replaced, both "old" and "new" would be
    // present and the size would be 2.
    EXPECT_EQ(document.GetRoot().GetAttributes().size(), 1u);
  }
}

TEST(XMLElementTest, AssignmentFromItselfOrItsOwnDescendant) {
  tXMLElement root = SampleTree();
  const std::string before = Dump(root);
  const tXMLElement& self = root;
  root = self;
  EXPECT_EQ(Dump(root), before);

  // The expected text has to be taken first, because the assignment destroys the child it
  // describes.
  const std::string first_child = Dump(root.GetChildren().front());
  // The source lies inside the target. Clearing the target's children before reading the source
  // would destroy it halfway through the assignment.
  root = root.GetChildren().front();
  EXPECT_EQ(Dump(root), first_child);

  tXMLElement chain = SampleTree();
  const std::string grandchild = Dump(chain.GetChildren().front().GetChildren().front());
  chain = chain.GetChildren().front().GetChildren().front();
  EXPECT_EQ(Dump(chain), grandchild);
}

TEST(XMLElementTest, FailedAssignmentLeavesAWholeTree) {
  const tXMLElement source = SampleTree();
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    tXMLElement target = WithChildren("old", {"a", "b", "c"});
    bool failed = false;
    bool reached = false;
    {
      tFailNthAllocation failure(n);
      try {
        target = source;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      reached = failure.Reached();
    }
    // A failed assignment need not restore the old tree, so its content is not compared. Copying
    // visits the whole tree, and the repeated assignment, now with allocations working again, has
    // to reach the full result.
    if (failed) {
      // Whatever mix it holds, the tree can still be copied and assigned.
      tXMLElement copy(target);
      target = source;
    }
    EXPECT_EQ(Dump(target), Dump(source));
    if (!failed && !reached) {
      break;
    }
  }
}

// Makes `root` the top of a chain of `depth` elements named `name`, each the
// only child of the one above, the innermost holding the text "end". Built by
// relinking: appending copies level by level would cost quadratic time.
void BuildChain(tXMLElement& root, std::size_t depth, const char* name) {
  root = tXMLElement(name);
  tXMLElement* at = &root;
  // Starts at 1 because the root is the first level: a depth of 3 adds two elements. A depth of 0
  // gives the same single element as 1.
  for (std::size_t level = 1; level < depth; ++level) {
    // Each element gets just one child, so its list never grows again and the pointer into it
    // stays valid.
    at = &internal::tXMLTreeAccess::Children(*at).emplace_back(name);
  }
  at->SetText("end");
}

// The length of a chain as BuildChain makes it, or 0 if it is not one.
std::size_t ChainDepth(const tXMLElement& root, const char* name) {
  std::size_t depth = 0;
  for (const tXMLElement* at = &root;; at = &at->GetChildren().front()) {
    ++depth;
    if (at->GetName() != name || at->GetChildren().size() > 1) {
      return 0;
    }
    // Has to be tested before the loop step, which takes front() and needs at least one child.
    if (at->GetChildren().empty()) {
      return at->GetText() == "end" ? depth : 0;
    }
  }
}

// Follows the first child at each step; 0 levels gives the root itself. The tree must be at least
// that deep, because front() on an empty list is undefined.
tXMLElement& Descendant(tXMLElement& root, std::size_t levels) {
  tXMLElement* at = &root;
  for (std::size_t level = 0; level < levels; ++level) {
    at = &internal::tXMLTreeAccess::Children(*at).front();
  }
  return *at;
}

TEST(XMLElementTest, DeepTreesNeedNoStackOfTheirDepth) {
  // Far deeper than anything the reader accepts; recursion through the
  // subtree would need megabytes of stack here.
  constexpr std::size_t kDepth = 100000;
  struct {
    std::size_t copied, assigned, from_own_child, into_own_descendant, self_added;
  } depths{};
  // The trees are locals of the job, so their destruction also has to manage on the small stack.
  // Only the numbers leave it, and they are read after the thread has been joined.
  RunOnSmallStack([&depths] {
    tXMLElement source;
    BuildChain(source, kDepth, "s");
    const tXMLElement copy(source);
    depths.copied = ChainDepth(copy, "s");

    // Half the levels are assigned in place, the rest appended.
    tXMLElement target;
    BuildChain(target, kDepth / 2, "t");
    target = source;
    depths.assigned = ChainDepth(target, "s");

    // The source is the target's own child, so the chain becomes one level shorter: 99999.
    target = target.GetChildren().front();
    depths.from_own_child = ChainDepth(target, "s");

    // The element ten levels down becomes a copy of the whole chain.
    Descendant(target, 10) = target;
    depths.into_own_descendant = ChainDepth(target, "s");

    source.AddChild(source);
    // The source now has two children and no longer counts as a chain, so the added copy is
    // measured instead.
    depths.self_added = ChainDepth(source.GetChildren().back(), "s");
  });
  EXPECT_EQ(depths.copied, kDepth);
  EXPECT_EQ(depths.assigned, kDepth);
  EXPECT_EQ(depths.from_own_child, kDepth - 1);
  // Ten levels stay above the replaced element, and the copy below them has 99999, which makes
  // 100009.
  EXPECT_EQ(depths.into_own_descendant, 10 + kDepth - 1);
  EXPECT_EQ(depths.self_added, kDepth);
}

TEST(XMLDocumentTest, CarriesVersionAndEncodingUnchanged) {
  tXMLDocument document("1.0", "UTF-8");
  EXPECT_EQ(Dump(document.GetRoot()), Dump(tXMLElement()));
  EXPECT_STREQ(document.GetVersion().CStr(), "1.0");
  EXPECT_STREQ(document.GetEncoding().CStr(), "UTF-8");

  // Markup characters and an empty string come back as they were given: the setters neither check
  // nor escape them.
  document.SetVersion("<v>");
  document.SetEncoding("");
  EXPECT_STREQ(document.GetVersion().CStr(), "<v>");
  EXPECT_STREQ(document.GetEncoding().CStr(), "");
}

}  // namespace
}  // namespace zr::certificateManagement
