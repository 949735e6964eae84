/*
 * Turns one certificate's details into a tree of XML elements. Append walks the record once and
 * adds attributes and children through the internal tree access, while the small helpers above it
 * convert values to text and put them in place. Names and fixed words come from one table that the
 * writers share by reference. Optional parts are chosen by a presence flag, an empty text or list,
 * or a number out of range, depending on the field.
 */
#include "certinfo/DetailsDocument.h"

#include <cstdio>

#include "xml/internal/XMLTreeAccess.h"

namespace zr::certificateInfo {

using certificateManagement::tXMLElement;
using certificateManagement::internal::tXMLTreeAccess;

// Every element and attribute name, made once: a string always allocates.
struct tDetailsWriter::tNames {
  // The last few, from yes to unknown, are attribute values rather than names.
  const tav::String certificate{"certificate"}, cert_id{"certID"}, type{"type"}, version{"version"},
      serial{"serialNumber"}, signature{"signatureType"}, not_before{"notBefore"}, not_after{"notAfter"},
      sha256{"sha256"}, sha1{"sha1"}, private_key{"privateKey"}, self_signed{"selfSigned"},
      issuer_id{"issuerID"}, verified{"verified"}, verify_error{"verifyError"},
      verify_error_depth{"verifyErrorDepth"}, subject{"subject"}, issuer{"issuer"}, dn{"dn"},
      attribute{"attribute"}, name{"name"}, alternative_names{"alternativeNames"}, critical{"critical"},
      key{"key"}, algorithm{"algorithm"}, bits{"bits"}, curve{"curve"}, key_usage{"keyUsage"},
      extended_key_usage{"extendedKeyUsage"}, usage{"usage"}, basic_constraints{"basicConstraints"},
      ca{"ca"}, path_length{"pathLength"}, key_identifiers{"keyIdentifiers"},
      authority{"authority"}, chain{"chain"}, issuer_dn{"issuerDN"}, findings{"findings"},
      finding{"finding"}, yes{"yes"}, no{"no"}, trusted{"trusted"}, client{"client"}, unknown{"unknown"};

  const tav::String& YesNo(bool value) const { return value ? yes : no; }
  // 1 gives "trusted" and 2 gives "client"; other numbers, 0 and negative ones included, give
  // "unknown".
  const tav::String& TypeWord(std::int32_t value) const {
    return value == 1 ? trusted : value == 2 ? client : unknown;
  }
};

namespace {

tav::String Text(const std::string& text) {
  return tav::String(text.data(), static_cast<std::uint32_t>(text.size()));
}

tav::String Number(std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes are
  // enough and the result is not cut.
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return tav::String(text, static_cast<std::uint32_t>(length));
}

tav::String GuidText(const tav::Guid& id) {
  tav::WideStringBase text;
  return tav::String(id.ToString(text));
}

// Each attribute is set once per element, so it is added in place: its value
// made straight from the store's text, without the copy SetAttribute makes.
void Set(tXMLElement& element, const tav::String& name, const char* text, std::size_t length) {
  // The value's constructor takes two arguments, a pointer and a length, so the pair is built
  // piecewise from one tuple for the name and one for the value.
  tXMLTreeAccess::Attributes(element).emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                              std::forward_as_tuple(text, static_cast<std::uint32_t>(length)));
}

void Set(tXMLElement& element, const tav::String& name, const std::string& text) {
  Set(element, name, text.data(), text.size());
}

void Set(tXMLElement& element, const tav::String& name, const tav::String& text) {
  Set(element, name, text.CStr(), text.Length());
}

// The reference points into the parent's list of children. Append finishes with each child before
// it adds that child's next sibling, so it does not rely on a reference surviving the growth of
// the list; keep to that order when adding elements.
tXMLElement& Child(tXMLElement& parent, const tav::String& name) {
  return tXMLTreeAccess::Children(parent).emplace_back(name);
}

tXMLElement& TextChild(tXMLElement& parent, const tav::String& name, const std::string& text) {
  tXMLElement& child = Child(parent, name);
  tav::String value = Text(text);
  // Swapping hands the new string to the child without a second copy; the child's former text goes
  // away with the local.
  tXMLTreeAccess::Text(child).Swap(value);
  return child;
}

}  // namespace

namespace {

// The names live as long as the library: writers are made per request, and
// the names would otherwise be made again for each one.
const tDetailsWriter::tNames& SharedNames() {
  // Built on the first call, which the language guards against concurrent first use. Writers keep
  // a reference to it, so it must outlive them.
  static const tDetailsWriter::tNames names;
  return names;
}

}  // namespace

tDetailsWriter::tDetailsWriter() : names_(SharedNames()) {}

void tDetailsWriter::Append(const certstore::tCertificateDetails& d, tXMLElement& parent) {
  const tNames& n = names_;
  // The element is attached to the parent first and filled in place, so no finished subtree has to
  // be copied.
  tXMLElement& e = Child(parent, n.certificate);
  Set(e, n.cert_id, GuidText(d.id));
  Set(e, n.type, n.TypeWord(d.type));
  Set(e, n.version, Number(d.version));
  Set(e, n.serial, d.serial);
  Set(e, n.signature, d.signature_type);
  Set(e, n.not_before, d.not_before);
  Set(e, n.not_after, d.not_after);
  Set(e, n.sha256, d.sha256);
  Set(e, n.sha1, d.sha1);
  Set(e, n.private_key, n.YesNo(d.has_private_key));
  Set(e, n.self_signed, n.YesNo(d.self_signed));
  // Without an issuer in the store the attribute is absent, rather than present with an empty
  // GUID.
  if (d.issuer_in_store) {
    Set(e, n.issuer_id, GuidText(d.issuer_id));
  }
  Set(e, n.verified, n.YesNo(d.verified));
  if (!d.verified) {
    Set(e, n.verify_error, d.verify_error);
    Set(e, n.verify_error_depth, Number(d.verify_error_depth));
  }
  // The whole name goes into the "dn" attribute, and each of its parts into an element of its own.
  // Parts may therefore repeat: two OU entries become two "attribute" elements, both with
  // name="OU", in the order the store gives them.
  const auto add_name = [&](const tav::String& element, const certstore::tDistinguishedName& name) {
    tXMLElement& child = Child(e, element);
    Set(child, n.dn, name.text);
    for (const certstore::tNameAttribute& attribute : name.attributes) {
      Set(TextChild(child, n.attribute, attribute.value), n.name, attribute.name);
    }
  };
  add_name(n.subject, d.subject);
  add_name(n.issuer, d.issuer);
  if (!d.alternative_names.empty()) {
    tXMLElement& names = Child(e, n.alternative_names);
    Set(names, n.critical, n.YesNo(d.alternative_names_critical));
    for (const certstore::tAlternativeName& name : d.alternative_names) {
      Set(TextChild(names, n.name, name.value), n.type, name.kind);
    }
  }
  tXMLElement& key = Child(e, n.key);
  Set(key, n.algorithm, d.key_algorithm);
  // A size of 0 or less leaves the attribute out, just as an empty curve name does below.
  if (d.key_bits > 0) {
    Set(key, n.bits, Number(d.key_bits));
  }
  if (!d.key_curve.empty()) {
    Set(key, n.curve, d.key_curve);
  }
  const auto add_usages = [&](const tav::String& element, bool critical, const std::vector<std::string>& usages) {
    tXMLElement& child = Child(e, element);
    Set(child, n.critical, n.YesNo(critical));
    for (const std::string& usage : usages) {
      TextChild(child, n.usage, usage);
    }
  };
  // The flag decides, not the list: an extension that is present but names no usage still gives an
  // element with its "critical" attribute.
  if (d.key_usage_present) {
    add_usages(n.key_usage, d.key_usage_critical, d.key_usage);
  }
  if (d.extended_key_usage_present) {
    add_usages(n.extended_key_usage, d.extended_key_usage_critical, d.extended_key_usage);
  }
  if (d.basic_constraints_present) {
    tXMLElement& constraints = Child(e, n.basic_constraints);
    Set(constraints, n.critical, n.YesNo(d.basic_constraints_critical));
    Set(constraints, n.ca, n.YesNo(d.is_ca));
    // 0 is a real limit and is written as pathLength="0"; a negative number stands for no limit
    // given and writes nothing.
    if (d.path_length >= 0) {
      Set(constraints, n.path_length, Number(d.path_length));
    }
  }
  // Either identifier is enough for the element; the outer test keeps an empty one from being
  // written when both are missing.
  if (!d.subject_key_id.empty() || !d.authority_key_id.empty()) {
    tXMLElement& ids = Child(e, n.key_identifiers);
    if (!d.subject_key_id.empty()) {
      Set(ids, n.subject, d.subject_key_id);
    }
    if (!d.authority_key_id.empty()) {
      Set(ids, n.authority, d.authority_key_id);
    }
  }
  if (!d.chain.empty()) {
    tXMLElement& chain = Child(e, n.chain);
    for (const certstore::tChainCertificate& link : d.chain) {
      // These share the name "certificate" with the outer element but sit under "chain" and carry
      // just four attributes, so a reader of the answer has to tell them apart by their parent.
      tXMLElement& child = Child(chain, n.certificate);
      Set(child, n.subject, link.subject);
      Set(child, n.issuer_dn, link.issuer);
      Set(child, n.sha256, link.sha256);
      Set(child, n.not_after, link.not_after);
    }
  }
  if (!d.findings.empty()) {
    tXMLElement& findings = Child(e, n.findings);
    for (const std::string& finding : d.findings) {
      TextChild(findings, n.finding, finding);
    }
  }
}

}  // namespace zr::certificateInfo
