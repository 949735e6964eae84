/*
 * Checks an upload's request document against the files that came with it, then has the store add
 * the certificate, alone or with its key. All checks come before the repository is opened, so a
 * rejected request never reaches the store and leaves the prepared response root as it was. Once
 * the store has answered, the root is replaced whatever the status.
 */
#include "handlers/CertificateManagementUploadHandler.h"

#include "handlers/AttributeReader.h"
#include "handlers/HandlerStatus.h"
#include "handlers/internal/HandlerNames.h"
#include "handlers/internal/RepositoryHandle.h"
#include "http/Status.h"
#include "service/ServiceStatus.h"
#include "tav/Guid.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {

const tav::String& tCertificateManagementUploadHandler::GetHandlerName() const {
  return internal::kUploadHandlerName;
}

const tav::String& tCertificateManagementUploadHandler::GetRootName() const {
  return internal::kUploadRootName;
}

std::int32_t tCertificateManagementUploadHandler::HandleUpload(
    tHTTPRequest&, const tXMLDocument& request_document, tXMLDocument& response,
    const tav::DynamicArray<tUploadedFile>& files) {
  const tXMLElement& root = request_document.GetRoot();
  tav::String certificate_name;
  tav::String certificate_path;
  tav::String key_name;
  tav::String key_path;
  tav::String password;

  tAttributeReader root_reader(root);
  root_reader.ReadAttribute("certfile", certificate_name);
  // An absent or empty request field arrives as a root without attributes and ends here.
  if (!root_reader.Succeeded()) {
    return kStatusBadUploadRequest;
  }
  const tXMLElementList& children = root.GetChildren();
  if (children.size() > 1) {
    return kStatusFailure;
  }
  const bool key_expected = children.size() == 1;
  if (key_expected) {
    const tXMLElement& key = children.front();
    if (key.GetName() != tav::String("private")) {
      return kStatusBadUploadRequest;
    }
    tAttributeReader key_reader(key);
    key_reader.ReadAttribute("keyfile", key_name);
    key_reader.ReadAttribute("password", password);
    if (!key_reader.Succeeded()) {
      return kStatusBadUploadRequest;
    }
  }

  // Every uploaded file must be the certificate or the expected key, each
  // exactly once. When both bear the same name, the first is the certificate.
  if (files.IsEmpty()) {
    return kStatusInvalidArgument;
  }
  bool certificate_found = false;
  bool key_found = false;
  for (const tUploadedFile& file : files) {
    // With "a.pem" as both names, the first such file sets certificate_found, so the second falls
    // through to the key branch.
    if (!certificate_found && file.GetName() == certificate_name) {
      certificate_path = file.GetPath();
      certificate_found = true;
    } else if (file.GetName() == key_name) {
      // Without an expected key, key_name is still empty, so a file with an empty name can match
      // it; key_expected turns that file away.
      if (!key_expected || key_found) {
        return kStatusInvalidArgument;
      }
      key_path = file.GetPath();
      key_found = true;
    } else {
      return kStatusInvalidArgument;
    }
  }
  // The loop rejects surplus files but not absent ones: a lone certificate passes it even when a
  // key is expected.
  if (!certificate_found || (key_expected && !key_found)) {
    return kStatusInvalidArgument;
  }

  internal::tRepositoryHandle repository = internal::OpenRepository();
  if (!repository) {
    return kStatusNoRepository;
  }
  tav::Guid id;
  tXMLElement answer("uploadResponse");
  const std::int32_t status =
      key_expected ? repository->AddCertificateWithKey(certificate_path, key_path, password, id)
                   : repository->AddCertificate(certificate_path, id);
  // The identifier is meaningful only on status 0; a failure answers without "certID".
  if (status == 0) {
    tav::WideStringBase text;
    id.ToString(text);
    answer.SetAttribute("certID", tav::String(text));
  }
  response.GetRoot() = answer;
  return status;
}

}  // namespace zr::certificateManagement
