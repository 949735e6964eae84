/*
 * Answers a request for recorded certificate changes with one XML document. Handle runs
 * AnswerHistory under AnswerSurely, which still sends a status when the reply itself wrote
 * nothing. The requested start is read and checked first; only when that yields 0 does the
 * callback given to ReplyAfterWork open the repository, read the changes and turn each into a
 * child of the root. Between requests only constant strings are kept.
 */
#include "certinfo/HistoryHandler.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "certinfo/InfoStatus.h"
#include "certinfo/SureAnswer.h"
#include "http/Status.h"
#include "platform/certstore/CertificateHistoryRepo.h"
#include "service/StatusReply.h"
#include "tav/Exception.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {
namespace {

using certificateManagement::tXMLDocument;
using certificateManagement::tXMLElement;

tav::String Text(const std::string& text) {
  return tav::String(text.data(), static_cast<std::uint32_t>(text.size()));
}

// The day or instant form, checked digit by digit; the store compares the
// result as text with its own times.
bool ParseSince(const std::string& text, std::string& since) {
  // A 'd' stands for a digit, any other character for itself. The fixed width with leading zeros
  // is what lets a text comparison follow the order of time.
  static const char kInstant[] = "dddd-dd-ddTdd:dd:ddZ";
  // "2026-06-30" has 10 characters and becomes "2026-06-30T00:00:00Z", 20 characters like the
  // pattern.
  const std::string full = text.size() == 10 ? text + "T00:00:00Z" : text;
  // Must precede the loop, which indexes the pattern by positions of the text.
  if (full.size() != sizeof kInstant - 1) {
    return false;
  }
  for (std::size_t i = 0; i < full.size(); ++i) {
    const bool digit = full[i] >= '0' && full[i] <= '9';
    if (kInstant[i] == 'd' ? !digit : full[i] != kInstant[i]) {
      return false;
    }
  }
  since = full;
  return true;
}

// 0 with `since` empty when the parameter is absent or empty; the utility
// library's invalid-argument code for a text of neither form; the request
// layer's status when the parameter could not be read. A parameter that was
// given but not read is never taken as absent: the answer would then claim
// the whole history as the changes since the day asked for.
std::int32_t RequestedSince(certificateManagement::tHTTPRequest& request, std::string& since) {
  since.clear();
  tav::ByteArray text;
  const std::int32_t read = request.GetFormInputStream("since")->ReadAll(text);
  if (read == certificateManagement::kStatusNoData) {
    return 0;
  }
  if (read != 0) {
    return read;
  }
  // The host counts a terminating zero byte.
  std::uint32_t length = text.Count();
  // "2026-06-30" with its zero counts 11 and would match neither form unless cut back to 10.
  while (length > 0 && text[length - 1] == 0) {
    --length;
  }
  // Also catches a value of zero bytes alone, and keeps &text[0] below from addressing an element
  // that an empty array lacks.
  if (length == 0) {
    return 0;
  }
  const std::string given(reinterpret_cast<const char*>(&text[0]), length);
  return ParseSince(given, since) ? 0 : tav::exception::kInvalidArgumentErrorCode;
}

// Names the root of both the normal reply and the status-only one, so a client finds the same root
// in either.
constexpr char kHistoryRootName[] = "history";

struct tNames {
  const tav::String change{"change"}, sequence{"sequence"}, time{"time"}, action{"action"},
      cert_id{"certID"}, type{"type"}, sha256{"sha256"}, subject_cn{"subjectCN"},
      issuer_cn{"issuerCN"}, who{"who"}, trusted{"trusted"}, client{"client"}, unknown{"unknown"};
};

tXMLElement ChangeElement(const tNames& names, const certstore::tHistoryChange& change) {
  tXMLElement element(names.change);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the closing zero, so
  // 24 are enough.
  char number[24];
  std::snprintf(number, sizeof number, "%lld", static_cast<long long>(change.sequence));
  element.SetAttribute(names.sequence, tav::String(number));
  element.SetAttribute(names.time, Text(change.time));
  element.SetAttribute(names.action, Text(change.action));
  element.SetAttribute(names.who, Text(change.who));
  // A change without a certificate carries none of these attributes, rather than empty ones.
  if (change.has_certificate) {
    tav::WideStringBase id;
    element.SetAttribute(names.cert_id, tav::String(change.id.ToString(id)));
    element.SetAttribute(names.type, change.type == 1   ? names.trusted
                                     : change.type == 2 ? names.client
                                                        : names.unknown);
    element.SetAttribute(names.sha256, Text(change.sha256));
    element.SetAttribute(names.subject_cn, Text(change.subject_cn));
    element.SetAttribute(names.issuer_cn, Text(change.issuer_cn));
  }
  return element;
}

std::int32_t AnswerHistory(certificateManagement::tHTTPRequest& request, certificateManagement::iOutputStream& out) {
  static const tav::String kRoot(kHistoryRootName);
  std::string since;
  const std::int32_t first = RequestedSince(request, since);
  tXMLDocument response(tXMLElement(kRoot), certificateManagement::kXMLVersion,
                        certificateManagement::kXMLEncoding);
  return certificateManagement::ReplyAfterWork(
      &out, response, first, [&](std::int32_t& status) {
        if (status != 0) {
          return;
        }
        // Stays null when no repository is handed out; otherwise the unique_ptr deletes it on each
        // return and when something raises.
        certstore::iCertificateHistoryRepo* raw = nullptr;
        GetCertificateHistoryRepo(&raw);
        std::unique_ptr<certstore::iCertificateHistoryRepo> repository(raw);
        if (!repository) {
          status = kStatusNoRepository;
          return;
        }
        // Collected first, so a failed read adds no change to the reply, even if some had already
        // arrived.
        std::vector<certstore::tHistoryChange> changes;
        status = repository->ReadChanges(since, changes);
        if (status != 0) {
          return;
        }
        const tNames names;
        for (const certstore::tHistoryChange& change : changes) {
          response.GetRoot().AddChild(ChangeElement(names, change));
        }
      });
}

}  // namespace

const tav::String& tHistoryHandler::GetHandlerName() const {
  static const tav::String name("certificateGetHistory");
  return name;
}

std::int32_t tHistoryHandler::Handle(certificateManagement::tHTTPRequest& request) {
  return AnswerSurely(request, kHistoryRootName, [&](certificateManagement::iOutputStream& out) {
    return AnswerHistory(request, out);
  });
}

}  // namespace zr::certificateInfo
