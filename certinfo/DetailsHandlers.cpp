/*
 * Answers the two requests for certificate details: all certificates in the store, or the one an
 * identifier names. Both handlers hand AnswerSurely the root name and a function that writes the
 * answer. The list is left to AnswerAllDetails, while the single lookup reads the identifier first
 * and then fills a document through AnswerDetails.
 */
#include "certinfo/DetailsHandlers.h"

#include "certinfo/DetailsAnswer.h"
#include "certinfo/DetailsDocument.h"
#include "certinfo/DetailsRepository.h"
#include "certinfo/InfoStatus.h"
#include "certinfo/SureAnswer.h"
#include "service/StatusReply.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {
namespace {

using certificateManagement::tXMLDocument;
using certificateManagement::tXMLElement;

const tav::String& RootName() {
  static const tav::String name(kDetailsRootName);
  return name;
}

// Answers with the root holding what `fill` adds; a status other than 0
// leaves the bare root with the status, as every answer of the system does.
// A `first` status other than 0 (a bad identifier) is answered before the
// store is asked.
template <typename Fill>
std::int32_t AnswerDetails(certificateManagement::iOutputStream& out, std::int32_t first, Fill&& fill) {
  tXMLDocument response(tXMLElement(RootName()), certificateManagement::kXMLVersion,
                        certificateManagement::kXMLEncoding);
  return certificateManagement::ReplyAfterWork(
      &out, response, first, [&](std::int32_t& status) {
        if (status != 0) {
          return;
        }
        // The handle owns the repository until this function returns, so `fill` must not keep a
        // reference to it.
        tDetailsRepoHandle repository = OpenDetailsRepository();
        if (!repository) {
          status = kStatusNoRepository;
          return;
        }
        status = fill(*repository, response.GetRoot());
      });
}

}  // namespace

const tav::String& tAllDetailsHandler::GetHandlerName() const {
  static const tav::String name("certificateGetAllDetails");
  return name;
}

std::int32_t tAllDetailsHandler::Handle(certificateManagement::tHTTPRequest& request) {
  return AnswerSurely(request, kDetailsRootName, [](certificateManagement::iOutputStream& out) {
    tDetailsRepoHandle repository = OpenDetailsRepository();
    // A null pointer is passed on when no repository could be opened; AnswerAllDetails turns it
    // into kStatusNoRepository.
    return AnswerAllDetails(out, repository.get());
  });
}

const tav::String& tDetailsHandler::GetHandlerName() const {
  static const tav::String name("certificateGetDetails");
  return name;
}

std::int32_t tDetailsHandler::Handle(certificateManagement::tHTTPRequest& request) {
  return AnswerSurely(request, kDetailsRootName, [&](certificateManagement::iOutputStream& out) {
    tav::Guid id;
    // `id` is meaningful only when this is 0. The function below reads it by reference, and
    // AnswerDetails does not call that function after any other status.
    const std::int32_t identified = RequestedIdentifier(request, id);
    return AnswerDetails(out, identified, [&](certstore::iCertificateDetailsRepo& repository,
                                              tXMLElement& root) {
      certstore::tCertificateDetails details;
      const std::int32_t status = repository.GetDetails(id, details);
      // Appending only after success keeps the root bare when the lookup fails.
      if (status == 0) {
        tDetailsWriter().Append(details, root);
      }
      return status;
    });
  });
}

}  // namespace zr::certificateInfo
